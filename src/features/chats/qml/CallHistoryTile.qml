import QtQuick
import Vesk.Presentation

// One call in the chat's timeline: a centred pill with the call's direction, its wording and
// duration, and its local time below. It has no action.
Item {
    id: root
    // The call's timeline entry as the chat engine stored it ("text", "callResult",
    // "callOutgoing", ...).
    required property var message
    // The entry's local time, hours and minutes.
    property string timeLabel
    readonly property bool outgoing: root.message.callOutgoing === true
    readonly property bool missed: root.message.callResult === "missed" && !root.outgoing
    readonly property color tint: root.missed ? Theme.error : Theme.textOnSurfaceVariant

    objectName: "callHistoryTile"
    implicitHeight: pill.height + 12
    Rectangle {
        id: pill
        anchors.centerIn: parent
        width: Math.min(root.width - 32, column.implicitWidth + 28)
        height: column.implicitHeight + 10
        radius: height / 2
        color: Theme.surfaceVariant
        Column {
            id: column
            anchors.centerIn: parent
            spacing: 1
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                Text {
                    objectName: "callHistoryIcon"
                    text: root.missed ? "\u21AF" : root.outgoing ? "\u2197" : "\u2199"
                    color: root.tint
                    font.pixelSize: Theme.labelSize
                }
                Text {
                    objectName: "callHistoryText"
                    width: Math.min(implicitWidth, root.width - 80)
                    text: typeof root.message.text === "string" ? root.message.text : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: root.tint
                    font.pixelSize: Theme.labelSize
                }
            }
            Text {
                objectName: "callHistoryTime"
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.timeLabel
                textFormat: Text.PlainText
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize - 2
            }
        }
    }
}
