// One row of the benchmark: ours and the reference's measure, and each one's results run by run.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

using Clock = std::chrono::steady_clock;

inline double micros_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Measure
{
    Measure(const char *label, const char *unit, std::function<double()> ours,
        std::function<double()> theirs)
        : label(label)
        , unit(unit)
        , ours(std::move(ours))
        , theirs(std::move(theirs))
    { }
    const char *label;
    const char *unit;
    std::function<double()> ours; // in `unit`
    std::function<double()> theirs;
    std::vector<double> ours_runs, theirs_runs;
};

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
