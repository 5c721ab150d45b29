#pragma once

// What the call benchmarks measure with: this process's CPU time, over a stretch of its own event
// loop, and the median of runs. No Qt here: the bare pair's GStreamer headers clash with it.

#include <algorithm>
#include <sys/resource.h>
#include <vector>

// User and system CPU seconds of every thread of this process so far.
inline double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the Qt event loop for the given seconds; the CPU seconds this process spent per second.
double cpuPerSecond(double seconds);

// The median of the values that are not -1 (a failed run), or -1 when none is left.
inline double median(std::vector<double> values)
{
    values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
