#pragma once

// The program's root screen in a test scene, its controller given as a property, and whether a
// person sees a named part of it.

#include "qml_scene.h"

namespace app_testing {

inline const QByteArray kRootFrame = R"(
import QtQuick
import App.Root
Item {
    property RootController controller
    ZemaroApp { anchors.fill: parent; controller: parent.controller }
})";

// Items and dialogs (a dialog is no item) by name.
inline bool shown(QmlScene &scene, const char *name)
{
    if (auto *item = scene.item(name))
        return item->isVisible();
    QObject *popup = scene.root()->findChild<QObject *>(QString::fromLatin1(name));
    return popup && popup->property("visible").toBool();
}

} // namespace app_testing
