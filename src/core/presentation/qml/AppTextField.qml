import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A one-line text field in the theme: a rounded box that takes the primary colour while typed
// in.
TextField {
    id: root

    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    color: Theme.textOnSurface
    placeholderTextColor: Theme.textOnSurfaceVariant
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.textOnPrimaryContainer
    font.pixelSize: Theme.bodyLarge
    cursorDelegate: RestingCursor {}

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 44
        radius: 12
        color: Theme.surfaceVariant
        border.width: root.activeFocus ? 2 : 1
        border.color: root.activeFocus ? Theme.primary : "transparent"
        opacity: root.enabled ? 1.0 : 0.6
    }
}
