#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core {

// One frame a report may carry: a file of our own sources, relative to the source root.
struct DiagnosticFrame
{
    std::string file;
    std::string method;
    int line = 0;
    int column = 0;

    bool operator==(const DiagnosticFrame &) const = default;
};

// Each source file of the application mapped to every identifier-like word in it. Generated
// from the sources at build time.
using SourceAllowList = std::unordered_map<std::string, std::unordered_set<std::string>>;
const SourceAllowList &applicationAllowList();

// The prefix under which a trace names files of the application itself.
inline constexpr const char *kSourcePrefix = "vesk:";

class SanitizedStack
{
public:
    static constexpr std::size_t kMaxFrames = 8;

    // At most 8 frames of listed files whose method names use only words of that file; never
    // throws. Lines look like "#3 core.EventConnection.start (vesk:src/core/a.cpp:42:7)".
    static std::vector<DiagnosticFrame> clean(const std::optional<std::string> &trace);
    static std::vector<DiagnosticFrame> clean(
        const std::optional<std::string> &trace, const SourceAllowList &allowList);
};

// The calling thread's stack as trace text, in the form clean() reads. Frames outside our
// sources are written without their location. `skip` drops this many innermost frames besides
// this function's own.
std::string captureStackTrace(int skip = 0);

} // namespace core
