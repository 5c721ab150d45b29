#pragma once

// Where Tab takes the keyboard on a call screen, and whether each place shows the focus ring
// every button of the program draws when the keyboard reaches it.

#include "qml_scene.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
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

inline QString focusedName(app_testing::QmlScene &scene)
{
    auto *focused = scene.window().activeFocusItem();
    return focused ? focused->objectName() : QString();
}

// Tab, a bounded number of times, until the keyboard is on the item called `name`.
inline bool tabTo(app_testing::QmlScene &scene, const char *name, int limit = 24)
{
    for (int i = 0; i < limit && focusedName(scene) != QLatin1String(name); ++i)
        scene.press(Qt::Key_Tab);
    return focusedName(scene) == QLatin1String(name);
}

// Someone working the controls with the keyboard: `keys` pressed in turn, `gap` milliseconds
// apart, whole rounds, until `span` milliseconds went by. After every press the controls must
// still show (`shown`) and the keyboard must be on a control, not on the catcher that takes it
// while they hide. Gives the number of presses.
inline int keepPressing(app_testing::QmlScene &scene, const std::vector<Qt::Key> &keys, int gap,
    int span, const std::function<bool()> &shown)
{
    QElapsedTimer clock;
    clock.start();
    int presses = 0;
    while (clock.elapsed() < span || presses % int(keys.size()) != 0) {
        QTest::qWait(gap);
        scene.press(keys[presses % keys.size()]);
        ++presses;
        if (!shown() || focusedName(scene) == QLatin1String("callKeyboard")) {
            ADD_FAILURE() << "the controls hid after " << presses << " presses, " << clock.elapsed()
                          << " ms; the keyboard is on " << focusedName(scene).toStdString();
            break;
        }
    }
    return presses;
}

} // namespace calls::test
