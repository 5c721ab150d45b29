// What one hostile answer costs the client at its peak: a body at a route's byte limit made of
// the smallest JSON values (an array of zeros, an array of one-element arrays, an array of
// one-member objects; and short strings, few enough to pass), decoded the way the client decodes
// answers now (parsed once, under the value bound) and the way it did before (a sorted tree, a
// second tree in the server's order, a sorted copy of that to compare). Peak heap is counted by
// wrapping malloc; the body itself is counted once. Prints each peak as a multiple of the body's
// size. Not a test.
//
// Arguments: the byte limits in MiB to run (default 1 16 32 36).
#include "core/network/json_answer.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A body of exactly `bytes` bytes: `unit` repeated inside brackets, padded with spaces.
QByteArray body(std::int64_t bytes, const char *unit)
{
    const std::string item(unit);
    QByteArray out;
    out.reserve(bytes);
    out.append('[');
    while (out.size() + qsizetype(item.size()) + 2 <= bytes) {
        if (out.size() > 1)
            out.append(',');
        out.append(item.data(), qsizetype(item.size()));
    }
    out.append(']');
    while (out.size() < bytes)
        out.append(' ');
    return out;
}

struct Peak
{
    double ratio;
    double seconds;
    const char *outcome;
};

// Peak heap while `decode` runs, plus the body, over the body's size.
Peak measure(const QByteArray &text, const std::function<const char *()> &decode)
{
    const auto before = g_inUse.load();
    g_peak = before;
    const auto start = std::chrono::steady_clock::now();
    const char *outcome = decode();
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double extra = double(g_peak.load() - before);
    return {(extra + double(text.size())) / double(text.size()), seconds, outcome};
}

const char *newRoad(const QByteArray &text, std::int64_t limit)
{
    try {
        const auto parsed = core::parseJsonAnswer(text, core::JsonAnswerLimits::forMaxBytes(limit));
        return parsed ? "decoded" : "not JSON";
    } catch (const core::JsonAnswerTooLarge &) {
        return "refused";
    }
}

const char *oldRoad(const QByteArray &text)
{
    const auto sorted = nlohmann::json::parse(text.cbegin(), text.cend(), nullptr, false);
    const auto ordered = nlohmann::ordered_json::parse(text.cbegin(), text.cend(), nullptr, false);
    const bool same = nlohmann::json(ordered) == sorted;
    return same ? "decoded" : "differs";
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::int64_t> limits;
    for (int i = 1; i < argc; ++i)
        limits.push_back(std::atoll(argv[i]));
    if (limits.empty())
        limits = {1, 16, 32, 36};
    const struct
    {
        const char *name;
        const char *unit;
    } shapes[] = {{"zeros", "0"}, {"one-element arrays", "[0]"}, {"one-member objects", "{\"\":0}"},
        // Within the bound: decoded, the peak of an answer that passes.
        {"seven-letter strings", "\"abcdefg\""}};
    std::printf("%-20s %8s %10s %10s %10s %10s  %s\n", "shape", "MiB", "now peak", "now s",
        "before", "before s", "now");
    for (const auto mib : limits) {
        const std::int64_t bytes = mib * 1024 * 1024;
        for (const auto &shape : shapes) {
            const QByteArray text = body(bytes, shape.unit);
            const auto now = measure(text, [&] { return newRoad(text, bytes); });
            const auto before = measure(text, [&] { return oldRoad(text); });
            std::printf("%-20s %8lld %9.1fx %10.2f %9.1fx %10.2f  %s\n", shape.name,
                static_cast<long long>(mib), now.ratio, now.seconds, before.ratio, before.seconds,
                now.outcome);
            std::fflush(stdout);
        }
    }
    return 0;
}
