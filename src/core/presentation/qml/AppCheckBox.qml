import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A tick box in the theme before a text that wraps: a rounded box filled with the primary
// colour and ticked when checked. Reached with Tab it draws a ring around box and text.
CheckBox {
    id: root
    font.pixelSize: Theme.bodyMedium

    spacing: 12

    indicator: Rectangle {
        implicitWidth: 22
        implicitHeight: 22
        x: root.leftPadding
        y: root.topPadding + (root.availableHeight - height) / 2
        radius: 6
        color: root.checked ? Theme.primary : "transparent"
        border.width: 2
        border.color: root.checked ? Theme.primary : Theme.outline
        opacity: root.enabled ? 1.0 : 0.38

        Text {
            anchors.centerIn: parent
            visible: root.checked
            text: "\u{2713}"
            color: Theme.textOnPrimary
            font.pixelSize: 16
            font.bold: true
        }
    }

    contentItem: Label {
        leftPadding: root.indicator.width + root.spacing
        text: root.text
        font: root.font
        color: Theme.textOnSurface
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }

    FocusRing {
        cornerRadius: 8
        shown: root.visualFocus
    }
}
