import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The lesser of two actions side by side with a FilledButton: the same pill in the lighter
// container colour.
AppButton {
    id: root
    font.pixelSize: Theme.bodyMedium
    // Clear of the round ends.
    leftPadding: 20
    rightPadding: 20

    contentItem: Label {
        text: root.text
        font: root.font
        color: Theme.textOnPrimaryContainer
        opacity: root.enabled ? 1.0 : 0.6
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 40
        radius: height / 2
        color: Theme.primaryContainer
        opacity: root.enabled ? (root.down ? 0.8 : 1.0) : 0.45
    }
}
