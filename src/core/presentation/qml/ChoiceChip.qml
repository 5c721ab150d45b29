import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// One of a few choices side by side (a filter, a theme): an outlined chip, filled with the
// container colour while it is the one chosen.
Button {
    id: root

    checkable: true
    leftPadding: 14
    rightPadding: 14
    font.pixelSize: Theme.bodyMedium

    contentItem: Label {
        text: root.text
        font: root.font
        color: root.checked ? Theme.textOnPrimaryContainer : Theme.textOnSurface
        opacity: root.enabled ? 1.0 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitHeight: 32
        radius: 8
        color: root.checked ? Theme.primaryContainer : root.hovered ? Theme.surfaceVariant
                                                                    : "transparent"
        border.color: root.checked ? Theme.primaryContainer : Theme.outline
    }
}
