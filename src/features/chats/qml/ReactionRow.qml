import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The eight reactions as buttons, wrapping onto further lines when narrow; the own reaction is
// marked and takes it away again.
Flow {
    id: root
    property var reactions: []
    property string ownReaction
    signal picked(string emoji)

    objectName: "reactionRow"
    spacing: 4

    Repeater {
        model: root.reactions
        Rectangle {
            id: button
            required property string modelData
            required property int index
            readonly property bool mine: modelData === root.ownReaction

            objectName: "reactionButton-" + index
            width: 40
            height: 40
            radius: 20
            color: mine ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.2)
                        : (area.containsMouse ? Theme.surfaceVariant : "transparent")
            Text {
                anchors.centerIn: parent
                text: button.modelData
                font.pixelSize: 20
            }
            ToolTip.visible: area.containsMouse
            ToolTip.text: button.mine ? "Убрать реакцию" : "Реакция " + button.modelData
            MouseArea {
                id: area
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: root.picked(button.modelData)
            }
        }
    }
}
