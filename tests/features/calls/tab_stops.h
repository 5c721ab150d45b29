#pragma once

// Where Tab takes the keyboard on a call screen, and whether each place shows the focus ring
// every button of the program draws when the keyboard reaches it.

#include "qml_scene.h"

#include <QQuickItem>
#include <vector>

namespace calls::test {

struct TabStop
{
    QString name;
    bool ring = false;
};

// The items Tab gives the keyboard to, one press after another, until it comes round to the
// first again or `limit` presses went by.
inline std::vector<TabStop> tabStops(app_testing::QmlScene &scene, int limit = 24)
{
    std::vector<TabStop> stops;
    for (int i = 0; i < limit; ++i) {
        scene.press(Qt::Key_Tab);
        auto *focused = scene.window().activeFocusItem();
        if (!focused || (!stops.empty() && stops.front().name == focused->objectName()))
            break;
        auto *ring = focused->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        stops.push_back({focused->objectName(), ring && ring->isVisible()});
    }
    return stops;
}

inline const TabStop *stopNamed(const std::vector<TabStop> &stops, const char *name)
{
    for (const auto &stop : stops) {
        if (stop.name == QLatin1String(name))
            return &stop;
    }
    return nullptr;
}

} // namespace calls::test
