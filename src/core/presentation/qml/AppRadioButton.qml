import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// One choice of several in the theme: a ring before a text that wraps, with a dot in the
// primary colour when chosen. Reached with Tab it draws the focus ring around the whole choice;
// Space chooses it, as a tick box takes Space.
RadioButton {
    id: root
    font.pixelSize: Theme.bodyMedium

    spacing: 12

    FocusRing {
        cornerRadius: 8
        outset: 0
        shown: root.visualFocus
    }

    indicator: Rectangle {
        implicitWidth: 22
        implicitHeight: 22
        x: root.leftPadding
        y: root.topPadding + (root.availableHeight - height) / 2
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: root.checked ? Theme.primary : Theme.outline
        opacity: root.enabled ? 1.0 : 0.38

        Rectangle {
            anchors.centerIn: parent
            width: 10
            height: 10
            radius: 5
            color: Theme.primary
            visible: root.checked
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
}
