import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// An on/off switch in the theme: a pill track filled with the primary colour when on, its knob
// at the end that says which. Any text stands before the track. Reached with Tab it draws a
// ring around the whole control.
Switch {
    id: root
    font.pixelSize: Theme.bodyMedium

    padding: 4
    spacing: 12
    implicitWidth: Math.max(implicitContentWidth + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitContentHeight, implicitIndicatorHeight) + topPadding
                    + bottomPadding

    indicator: Rectangle {
        implicitWidth: 52
        implicitHeight: 32
        x: root.width - width - root.rightPadding
        y: root.topPadding + (root.availableHeight - height) / 2
        radius: height / 2
        color: root.checked ? Theme.primary : Theme.surfaceVariant
        border.width: 2
        border.color: root.checked ? Theme.primary : Theme.outline
        opacity: root.enabled ? 1.0 : 0.38

        Rectangle {
            // Larger when on, as a filled knob reads at a glance.
            readonly property real size: root.checked || root.down ? 24 : 16
            width: size
            height: size
            radius: size / 2
            anchors.verticalCenter: parent.verticalCenter
            x: root.checked ? parent.width - width - 4 : 8 - (size - 16) / 2
            color: root.checked ? Theme.textOnPrimary : Theme.outline
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }

    contentItem: Label {
        visible: root.text.length > 0
        rightPadding: root.text.length > 0 ? root.indicator.width + root.spacing : 0
        text: root.text
        font: root.font
        color: Theme.textOnSurface
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }

    // A bare switch is its pill track; with a text it is a box, as the tick box is.
    FocusRing {
        cornerRadius: root.text.length > 0 ? 8 : root.height / 2
        shown: root.visualFocus
    }
}
