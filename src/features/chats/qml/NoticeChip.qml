import QtQuick
import Vesk.Presentation

// A notice of the chat, such as a change of the disappearing-message timer.
Item {
    id: root
    property string label
    objectName: "noticeChip"
    implicitHeight: chip.height + 12
    Rectangle {
        id: chip
        anchors.centerIn: parent
        width: Math.min(root.width - 32, row.implicitWidth + 20)
        height: row.implicitHeight + 6
        radius: 12
        color: Theme.surfaceVariant
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Text {
                text: "\u{25F7}"
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize
            }
            Text {
                width: Math.min(implicitWidth, root.width - 72)
                text: root.label
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize
            }
        }
    }
}
