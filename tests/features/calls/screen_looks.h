#pragma once

// The windows every call screen test draws in: narrow, wide, and narrow at the largest text size.

#include <QSize>

namespace calls::test {

struct Look
{
    const char *name;
    QSize size;
    double textScale;
};

inline const Look kLooks[] = {
    {"narrow", {360, 640}, 1.0},
    {"wide", {1024, 720}, 1.0},
    {"narrow_largest_text", {360, 640}, 1.3},
};

} // namespace calls::test
