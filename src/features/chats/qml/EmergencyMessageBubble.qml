import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// A panic alert of the peer in the timeline: a red card on the left with the sender's
// instruction. The sender's name and instruction are outside text and drawn as plain text.
Item {
    id: root
    property string alertId
    property string senderLabel
    property string instruction
    property string timeLabel
    signal deleteRequested()

    objectName: "alert-" + alertId
    implicitHeight: card.height + 12

    Rectangle {
        id: card
        objectName: "alertCard"
        // The window's share, as far as the timeline shows it.
        readonly property real maxWidth: Math.max(0, Math.min(root.width * 0.85, root.width - 16))
        x: 8
        y: 6
        width: Math.min(maxWidth, content.implicitWidth + 28)
        height: content.implicitHeight + 24
        radius: 14
        color: Theme.errorContainer
        border.color: Theme.error
        border.width: 2
        Accessible.role: Accessible.Grouping
        Accessible.name: "Тревога от " + root.senderLabel

        MouseArea {
            anchors.fill: parent
            onPressAndHold: root.deleteRequested()
        }

        ColumnLayout {
            id: content
            x: 14
            y: 12
            width: card.width - 28
            spacing: 6

            RowLayout {
                spacing: 6
                Icon {
                    name: "warning"
                    size: Theme.titleMedium
                    color: Theme.textOnErrorContainer
                }
                Label {
                    objectName: "alertTitle"
                    text: "ТРЕВОГА"
                    color: Theme.textOnErrorContainer
                    font.pixelSize: Theme.titleMedium
                    font.bold: true
                    font.letterSpacing: 2
                }
            }
            Label {
                objectName: "alertLead"
                Layout.fillWidth: true
                Layout.maximumWidth: card.maxWidth - 28
                text: "Тревога от " + root.senderLabel + ". Возможно, нужна помощь."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textOnErrorContainer
                font.pixelSize: Theme.bodyMedium
            }
            TextEdit {
                objectName: "alertInstruction"
                visible: root.instruction.length > 0
                Layout.fillWidth: true
                Layout.maximumWidth: card.maxWidth - 28
                text: root.instruction
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Theme.textOnErrorContainer
                selectionColor: Theme.error
                selectedTextColor: Theme.textOnError
                font.pixelSize: Theme.bodyLarge + 2
                font.weight: Font.DemiBold
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Label {
                    objectName: "alertTime"
                    text: root.timeLabel
                    color: Theme.textOnErrorContainer
                    font.pixelSize: Theme.labelSize
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "alertDelete"
                    text: "Удалить"
                    color: Theme.textOnErrorContainer
                    font.pixelSize: Theme.labelSize
                    font.underline: true
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -6
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.deleteRequested()
                    }
                }
            }
        }
    }
}
