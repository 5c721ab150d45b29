/*
 * Captures the current call stack as text and reduces such text to frames that may be reported.
 * Capture writes one numbered line per frame with a dotted method name and a source location, or
 * "?" for code outside the source root. Cleaning trusts none of that text: a line survives only if
 * it has the exact expected shape and both its file and its method words are in the allow list.
 * The line format written by onFrame and the pattern that reads it must therefore change together.
 */
#include "core/diagnostics/sanitized_stack.h"

#include <QRegularExpression>
#include <QString>
#include <backtrace.h>
#include <cstdlib>
#include <cxxabi.h>
#include <filesystem>
#include <memory>
#include <string_view>

namespace core {

namespace {

constexpr int kMaxLines = 128;
constexpr qsizetype kMaxLineLength = 512;
constexpr std::size_t kMaxMethodLength = 160;
constexpr std::string_view kLambdaMarker = ".<lambda>";

// Captures method, file, line and an optional column. The lambda marker is matched but left out of
// the method, so its text need not be in the allow list. The digit limits keep the later integer
// conversions in range.
const QRegularExpression &framePattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        "^#[0-9]+ +([A-Za-z_][A-Za-z0-9_.]*?)(?:\\.<lambda>)? \\(vesk:([a-z0-9_/]+\\.(?:cpp|h)):"
        "([0-9]{1,6})(?::([0-9]{1,4}))?\\)$"));
    return pattern;
}

std::vector<DiagnosticFrame> cleanLines(const std::string &trace, const SourceAllowList &allowList)
{
    std::vector<DiagnosticFrame> frames;
    const QStringList lines = QString::fromUtf8(trace.data(), qsizetype(trace.size())).split(u'\n');
    // The limit counts rejected lines too, which bounds the work on a long trace.
    for (qsizetype i = 0; i < lines.size() && i < kMaxLines; ++i) {
        if (lines[i].size() > kMaxLineLength)
            continue;
        const QString line = lines[i].trimmed();
        // "$" would also accept a line feed before the end.
        if (line.contains(u'\n'))
            continue;
        const auto match = framePattern().match(line);
        if (!match.hasMatch())
            continue;
        const std::string file = match.captured(2).toStdString();
        const auto words = allowList.find(file);
        if (words == allowList.end())
            continue;
        const std::string method = match.captured(1).toStdString();
        if (method.size() > kMaxMethodLength)
            continue;
        bool known = true;
        // Each dotted part must be a word listed for this very file: "core.Foo.bar" needs "core",
        // "Foo" and "bar", and one unknown part drops the frame.
        for (const QString &part : match.captured(1).split(u'.'))
            known = known && words->second.count(part.toStdString()) > 0;
        if (!known)
            continue;
        const int lineNumber = match.captured(3).toInt();
        const bool hasColumn = match.hasCaptured(4) && !match.captured(4).isEmpty();
        const int column = hasColumn ? match.captured(4).toInt() : 0;
        if (lineNumber == 0 || (hasColumn && column == 0))
            continue;
        frames.push_back({file, method, lineNumber, column});
        if (frames.size() == SanitizedStack::kMaxFrames)
            break;
    }
    return frames;
}

// --- capture ---

struct CaptureState
{
    std::string *out = nullptr;
    int index = 0;
    int skip = 0;
};

std::string removeAll(std::string text, std::string_view what)
{
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what))
        text.erase(at, what.size());
    return text;
}

// "core::(anonymous namespace)::Foo<int>::bar(int) const [clone .actor]" -> "core.Foo.bar";
// a lambda keeps the name of the function it is written in, with the marker.
std::string methodName(const char *symbol)
{
    if (!symbol)
        return {};
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : symbol;
    // Must come before the scan below, which stops at the first parenthesis and would otherwise
    // cut the name down to "core::".
    name = removeAll(std::move(name), "(anonymous namespace)::");
    bool lambda = false;
    // Cuts at the outermost lambda: "core::run()::{lambda()#1}::operator()() const" becomes
    // "core::run()", and finally "core.run.<lambda>".
    if (const auto at = name.find("::{lambda("); at != std::string::npos) {
        name.resize(at);
        lambda = true;
    }
    std::string plain;
    // Depth counts open template brackets, and text inside them is dropped:
    // "std::vector<std::pair<int, int>>::push_back" reaches depth 2, returns to 0 and leaves
    // "std::vector::push_back".
    int depth = 0;
    for (const char c : name) {
        if (c == '<')
            ++depth;
        else if (c == '>')
            depth = std::max(0, depth - 1);
        else if (depth == 0 && c == '(')
            break;
        else if (depth == 0)
            plain += c;
    }
    std::string dotted;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain.compare(i, 2, "::") == 0) {
            dotted += '.';
            ++i;
        } else {
            dotted += plain[i];
        }
    }
    return lambda ? dotted + std::string(kLambdaMarker) : dotted;
}

int onFrame(void *data, uintptr_t, const char *file, int line, const char *function)
{
    auto &state = *static_cast<CaptureState *>(data);
    if (state.skip > 0) {
        --state.skip;
        return 0;
    }
    // The trailing slash keeps a sibling directory whose name merely begins like the root from
    // matching.
    static const std::string root = std::string(VESK_SOURCE_ROOT) + '/';
    std::string location = "?";
    // Compiled through ccache with a base directory, objects name their sources relative to
    // the build folder ("../src/..."): resolve them against it before matching the root.
    std::string path;
    if (file) {
        const std::filesystem::path named(file);
        // Normalising is purely textual and removes the "..": "/w/build" with "../src/a.cpp" gives
        // "/w/src/a.cpp".
        path = (named.is_relative() ? std::filesystem::path(VESK_BUILD_ROOT) / named : named)
                   .lexically_normal()
                   .string();
    }
    if (path.starts_with(root) && line > 0)
        location = kSourcePrefix + path.substr(root.size()) + ':' + std::to_string(line);
    *state.out += '#' + std::to_string(state.index++) + ' ' + methodName(function) + " (" + location
        + ")\n";
    // A non-zero result ends the walk, here after as many lines as cleanLines would read.
    return state.index >= kMaxLines ? 1 : 0;
}

void onError(void *, const char *, int)
{ }

backtrace_state *traceState()
{
    // Created once and kept for the life of the process, since libbacktrace offers no way to free
    // a state. The 1 allows use from several threads.
    static backtrace_state *state = backtrace_create_state(nullptr, 1, onError, nullptr);
    return state;
}

} // namespace

std::vector<DiagnosticFrame> SanitizedStack::clean(const std::optional<std::string> &trace)
{
    return clean(trace, applicationAllowList());
}

std::vector<DiagnosticFrame> SanitizedStack::clean(
    const std::optional<std::string> &trace, const SourceAllowList &allowList)
{
    if (!trace)
        return {};
    try {
        return cleanLines(*trace, allowList);
    } catch (...) {
        // Gives up the frames collected so far, so a failure while cleaning costs the caller the
        // stack but never raises an exception.
        return {};
    }
}

std::string captureStackTrace(int skip)
{
    std::string out;
    CaptureState state {&out, 0, 0};
    // The added 1 leaves this function's own frame out, so with skip 0 the trace starts at the
    // caller. Without a state the result is an empty string.
    if (backtrace_state *trace = traceState())
        backtrace_full(trace, 1 + skip, onFrame, onError, &state);
    return out;
}

} // namespace core
