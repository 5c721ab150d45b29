#pragma once

// The windows every call screen test draws in: narrow, wide, and narrow at the largest text size.

#include <QGuiApplication>
#include <QSize>
#include <QStyleHints>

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

// Hover effects as on a desktop session: the offscreen platform turns them off, and with them
// every control's hover and tooltip.
struct DesktopHover
{
    DesktopHover() { QGuiApplication::styleHints()->setUseHoverEffects(true); }
    ~DesktopHover() { QGuiApplication::styleHints()->setUseHoverEffects(m_was); }
    DesktopHover(const DesktopHover &) = delete;
    DesktopHover &operator=(const DesktopHover &) = delete;

private:
    bool m_was = QGuiApplication::styleHints()->useHoverEffects();
};

} // namespace calls::test
