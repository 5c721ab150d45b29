import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// An action beside a card's main one: its text inside a thin rounded outline.
AppButton {
    id: root
    property color textColor: Theme.textOnSurface
    font.pixelSize: Theme.bodyMedium

    leftPadding: 16
    rightPadding: 16

    contentItem: Label {
        text: root.text
        font: root.font
        color: root.textColor
        opacity: root.enabled ? 1.0 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: height / 2
        color: root.down ? Theme.surfaceVariant : "transparent"
        border.color: Theme.outline
        opacity: root.enabled ? 1.0 : 0.5
    }
}
