import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// One reaction: the emoji and, above one, the count; an own reaction in the accent colour.
Rectangle {
    id: root
    property string emoji
    property string key
    property string label
    property bool mine: false
    property bool tappable: false
    signal tapped()

    objectName: "reactionChip-" + key
    implicitWidth: chipText.implicitWidth + 16
    implicitHeight: chipText.implicitHeight + 6
    radius: height / 2
    color: mine ? Theme.primaryContainer : Theme.surfaceVariant
    border.color: mine ? Theme.primary : "transparent"
    border.width: mine ? 1 : 0

    Text {
        id: chipText
        anchors.centerIn: parent
        text: root.label
        textFormat: Text.PlainText
        color: root.mine ? Theme.textOnPrimaryContainer : Theme.textOnSurface
        font.pixelSize: Theme.labelSize
    }
    ToolTip.visible: area.containsMouse
    ToolTip.text: root.mine ? "Ваша реакция" : "Реакция собеседника"
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: root.tappable
        cursorShape: root.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.tapped()
    }
}
