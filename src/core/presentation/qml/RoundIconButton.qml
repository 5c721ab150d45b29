import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A round button showing one symbol: in the container colour, or in the primary colour when
// `highlighted` (the main action of its row). Its keyboard is AppButton's: Enter and a ring.
AppButton {
    id: root

    padding: 0
    implicitWidth: Math.max(44, implicitContentWidth + 16)
    implicitHeight: implicitWidth

    contentItem: Label {
        text: root.text
        font: root.font
        color: root.highlighted ? Theme.textOnPrimary : Theme.textOnPrimaryContainer
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: width / 2
        color: root.highlighted ? Theme.primary : Theme.primaryContainer
        opacity: root.enabled ? (root.down ? 0.8 : 1.0) : 0.45
    }
}
