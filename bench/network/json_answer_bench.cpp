// What one hostile answer costs the thread that reads it, against an ordinary answer of the same
// size: for each shape a body at a route's byte limit, read the way the client reads answers
// (parsed once under the bounds of JsonAnswerLimits::forBody). The ordinary answer, a page of
// message records, is also parsed plainly (the library's own parse, no bounds): that is the yard
// stick. The hostile shapes are the costliest the bounds let through (objects as wide as allowed,
// empty texts and empty objects at the value bound, nesting at the depth bound) and those they
// refuse (wider objects, denser values, nesting a million levels deep). Peak heap is counted by
// wrapping malloc; the body itself is counted once. Prints, per shape, the outcome, the CPU time
// against the plain parse of the ordinary answer and the peak as a multiple of the body's size.
// Targets: no shape above 3 times the time, none above 20 times the body. Not a test.
//
// Arguments: the byte limits in MiB to run (default 1 16 32 36).
#include "core/network/json_answer.h"

#include <QByteArray>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<std::int64_t> g_inUse {0};
std::atomic<std::int64_t> g_peak {0};

void added(void *p)
{
    if (!p)
        return;
    const auto now = g_inUse += std::int64_t(malloc_usable_size(p));
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) { }
}

void removed(void *p)
{
    if (p)
        g_inUse -= std::int64_t(malloc_usable_size(p));
}

} // namespace

extern "C" {
void *malloc(size_t size)
{
    void *p = __libc_malloc(size);
    added(p);
    return p;
}
void *calloc(size_t n, size_t size)
{
    void *p = __libc_calloc(n, size);
    added(p);
    return p;
}
void *realloc(void *old, size_t size)
{
    removed(old);
    void *p = __libc_realloc(old, size);
    added(p ? p : (size ? old : nullptr));
    return p;
}
void *memalign(size_t alignment, size_t size)
{
    void *p = __libc_memalign(alignment, size);
    added(p);
    return p;
}
void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size)
{
    *out = memalign(alignment, size);
    return *out ? 0 : 12;
}
void free(void *p)
{
    removed(p);
    __libc_free(p);
}
}

namespace {

// `unit` repeated inside brackets, each padded with spaces to `stride` bytes (none when 0), the
// whole padded with spaces to exactly `bytes`.
QByteArray listOf(std::int64_t bytes, const QByteArray &unit, qsizetype stride = 0)
{
    const qsizetype step = std::max(stride, unit.size() + 1);
    QByteArray out;
    out.reserve(bytes);
    out.append('[');
    while (out.size() + step + 1 <= bytes) {
        if (out.size() > 1)
            out.append(',');
        out.append(unit);
        if (stride > 0)
            out.append(QByteArray(stride - unit.size() - 1, ' '));
    }
    out.append(']');
    while (out.size() < bytes)
        out.append(' ');
    return out;
}

// One object of `members` members named apart, each holding 0: with names of three letters a
// member takes the eight bytes the value bound allows it.
QByteArray wideObject(int members)
{
    QByteArray out = "{";
    for (int i = 0; i < members; ++i) {
        if (i > 0)
            out.append(',');
        out.append("\"" + QByteArray::number(i, 36).rightJustified(3, '0') + "\":0");
    }
    return out + "}";
}

// A page of message records, as the message sync answers, to `bytes`.
QByteArray ordinaryAnswer(std::int64_t bytes)
{
    const QByteArray record
        = R"({"messageId":"0b9c6f1e-8d1a-4c3e-9f4b-2a6d8e7c5b10",)"
          R"("senderId":"6f1c2a4e-93b1-4c8e-a0d2-5b7e9f1c3d20","sequence":1234,)"
          R"("messageType":2,"ciphertext":")"
        + QByteArray(160, 'A') + R"(","createdAt":"2026-01-02T03:04:05.000Z"})";
    QByteArray out = R"({"ok":true,"page":{"nextCursor":100,"hasMore":true,"messages":[)";
    const QByteArray tail = "]}}";
    out.reserve(bytes);
    bool first = true;
    while (out.size() + record.size() + 1 + tail.size() <= bytes) {
        if (!first)
            out.append(',');
        out.append(record);
        first = false;
    }
    out.append(tail);
    while (out.size() < bytes)
        out.append(' ');
    return out;
}

struct Cost
{
    double ratio;
    double seconds;
    const char *outcome;
};

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU time and peak heap while `decode` runs; the peak, plus the body, over the body's size.
Cost measure(const QByteArray &text, const std::function<const char *()> &decode)
{
    const auto before = g_inUse.load();
    g_peak = before;
    const double start = cpuSeconds();
    const char *outcome = decode();
    const double seconds = cpuSeconds() - start;
    const double extra = double(g_peak.load() - before);
    return {(extra + double(text.size())) / double(text.size()), seconds, outcome};
}

const char *bounded(const QByteArray &text)
{
    try {
        const auto parsed
            = core::parseJsonAnswer(text, core::JsonAnswerLimits::forBody(text.size()));
        return parsed ? "read" : "damaged";
    } catch (const core::JsonAnswerTooLarge &) {
        return "too large";
    }
}

const char *plain(const QByteArray &text)
{
    const auto parsed = nlohmann::ordered_json::parse(text.cbegin(), text.cend(), nullptr, false);
    return parsed.is_discarded() ? "not JSON" : "read";
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::int64_t> limits;
    for (int i = 1; i < argc; ++i)
        limits.push_back(std::atoll(argv[i]));
    if (limits.empty())
        limits = {1, 16, 32, 36};
    constexpr auto perValue = qsizetype(core::JsonAnswerLimits::kBytesPerValue);
    const auto widest = int(core::JsonAnswerLimits::kMaxMembers);
    const auto deepest = qsizetype(core::kMaxJsonDepth);
    // Inside the outer list: deepest levels in all, deepest values.
    const QByteArray deepNest = QByteArray(deepest - 1, '[') + "0" + QByteArray(deepest - 1, ']');
    const struct
    {
        const char *name;
        std::function<QByteArray(std::int64_t)> make;
    } shapes[] = {
        {"objects, widest allowed",
            [&](std::int64_t b) { return listOf(b, wideObject(widest), (widest + 1) * perValue); }},
        {"objects, 1,000 members", [&](std::int64_t b) { return listOf(b, wideObject(1'000)); }},
        {"empty texts at bound", [&](std::int64_t b) { return listOf(b, "\"\"", perValue + 1); }},
        {"empty texts, dense", [&](std::int64_t b) { return listOf(b, "\"\""); }},
        {"empty objects at bound", [&](std::int64_t b) { return listOf(b, "{}", perValue + 1); }},
        {"empty objects, dense", [&](std::int64_t b) { return listOf(b, "{}"); }},
        {"nesting at depth bound",
            [&](std::int64_t b) { return listOf(b, deepNest, (deepest + 1) * perValue); }},
        {"nesting a million deep",
            [&](std::int64_t b) {
                const qsizetype levels = std::min<qsizetype>(1'000'000, qsizetype(b / 2 - 1));
                QByteArray out = QByteArray(levels, '[') + QByteArray(levels, ']');
                return out + QByteArray(qsizetype(b) - out.size(), ' ');
            }},
    };
    std::printf(
        "%-26s %5s %-10s %8s %8s %8s\n", "shape", "MiB", "outcome", "cpu s", "time x", "peak x");
    for (const auto mib : limits) {
        const std::int64_t bytes = mib * 1024 * 1024;
        const QByteArray ordinary = ordinaryAnswer(bytes);
        const auto yardstick = measure(ordinary, [&] { return plain(ordinary); });
        const auto row = [&](const char *name, const Cost &cost) {
            std::printf("%-26s %5lld %-10s %8.3f %7.2fx %7.1fx\n", name,
                static_cast<long long>(mib), cost.outcome, cost.seconds,
                cost.seconds / yardstick.seconds, cost.ratio);
            std::fflush(stdout);
        };
        row("ordinary, plain parse", yardstick);
        row("ordinary", measure(ordinary, [&] { return bounded(ordinary); }));
        for (const auto &shape : shapes) {
            const QByteArray text = shape.make(bytes);
            row(shape.name, measure(text, [&] { return bounded(text); }));
        }
    }
    return 0;
}
