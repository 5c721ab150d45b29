import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A secondary action: the text in the primary colour (or `textColor`) on a rounded shade that
// shows while hovered or pressed.
AppButton {
    id: root
    property color textColor: Theme.primary
    font.pixelSize: Theme.bodyMedium
    flat: true
    leftPadding: 16
    rightPadding: 16

    contentItem: Label {
        text: root.text
        font: root.font
        color: root.textColor
        opacity: root.enabled ? 1.0 : 0.45
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: height / 2
        color: root.textColor
        opacity: root.down ? 0.18 : root.hovered || root.visualFocus ? 0.09 : 0.0
    }
}
