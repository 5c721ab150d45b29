import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// One chosen recipient: who, whether alerts reach them now, and their personal instruction.
ColumnLayout {
    id: root
    required property string recipientId
    required property string title
    required property string readiness
    required property string instruction
    required property string avatarId
    required property string nickname
    required property string displayName
    property QtObject avatarImages: null
    property bool editable: true
    // The page's main button, which Ctrl+Enter in the instruction presses.
    property Item mainButton: null
    signal removeRequested(string id)
    signal instructionEdited(string id, string text)

    objectName: "recipient-" + root.recipientId
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        UserAvatar {
            userId: root.recipientId
            nickname: root.nickname
            displayName: root.displayName
            avatarId: root.avatarId
            images: root.avatarImages
            size: 40
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "recipientTitle-" + root.recipientId
                Layout.fillWidth: true
                elide: Text.ElideRight
                textFormat: Text.PlainText
                color: Theme.textOnSurface
                font.pixelSize: Theme.bodyLarge
                text: root.title
            }
            Label {
                objectName: "recipientReadiness-" + root.recipientId
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
                text: root.readiness
            }
        }
        RoundIconButton {
            objectName: "remove-recipient-" + root.recipientId
            text: "\u2715"
            enabled: root.editable
            ToolTip.visible: hovered
            ToolTip.text: "Удалить из получателей"
            onClicked: root.removeRequested(root.recipientId)
        }
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.textOnSurfaceVariant
        text: "Инструкция для этого контакта (необязательно)"
    }
    AppTextArea {
        id: field
        objectName: "instruction-" + root.recipientId
        Layout.fillWidth: true
        // Two to five lines; longer text scrolls inside.
        Layout.minimumHeight: field.font.pixelSize * 2 * 1.4 + field.topPadding + field.bottomPadding
        Layout.maximumHeight: field.font.pixelSize * 5 * 1.4 + field.topPadding + field.bottomPadding
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.PlainText
        enabled: root.editable
        mainButton: root.mainButton
        text: root.instruction
        onTextChanged: root.instructionEdited(root.recipientId, field.text)
    }
    Label {
        objectName: "instructionCount-" + root.recipientId
        Layout.alignment: Qt.AlignRight
        color: field.length > 8000 ? Theme.error : Theme.textOnSurfaceVariant
        text: field.length + " / 8000"
    }
}
