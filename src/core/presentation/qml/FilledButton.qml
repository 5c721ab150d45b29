import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The screen's main action: a rounded button filled with the primary colour.
AppButton {
    id: root
    // Its own size: inside a popup the window's font does not reach it.
    font.pixelSize: Theme.bodyMedium
    // Clear of the round ends.
    leftPadding: 20
    rightPadding: 20

    contentItem: Label {
        text: root.text
        font: root.font
        color: Theme.textOnPrimary
        opacity: root.enabled ? 1.0 : 0.7
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 40
        radius: 20
        color: Theme.primary
        opacity: root.enabled ? (root.down ? 0.85 : 1.0) : 0.45
    }
}
