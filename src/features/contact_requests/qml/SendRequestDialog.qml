import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.ContactRequests

// Sends a contact request with an optional greeting; with a stored earlier attempt it repeats
// that one (the field is locked then: the repeat always carries the stored greeting).
Dialog {
    id: root
    objectName: "sendRequestDialog"
    required property SendRequestDialogModel dialogModel

    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 440, 440)
    title: root.dialogModel.title
    padding: 20
    background: Rectangle { radius: 16; color: Theme.surface; border.color: Theme.surfaceVariant }
    header: Label {
        objectName: "sendDialogTitle"
        text: root.title
        textFormat: Text.PlainText
        padding: 20
        bottomPadding: 0
        color: Theme.textOnSurface
        font.pixelSize: Theme.titleLarge
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }
    Component.onCompleted: Qt.callLater(root.dialogModel.checkAttempt)

    Connections {
        target: root.dialogModel
        function onSent() { root.close() }
    }

    contentItem: Flickable {
        implicitHeight: Math.min(body.implicitHeight, 420)
        contentHeight: body.implicitHeight
        clip: true
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 8
            Text {
                objectName: "sendDialogNickname"
                Layout.fillWidth: true
                text: "@" + root.dialogModel.nickname
                textFormat: Text.PlainText
                color: Theme.textOnSurfaceVariant
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                text: "Переписка станет доступна после принятия запроса."
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "storedAttemptNote"
                Layout.fillWidth: true
                visible: root.dialogModel.storedAttempt
                text: "Есть сохранённая попытка. Повтор проверит её состояние и отправит прежнее приветствие, если запрос ещё не был принят сервером."
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
            Label { text: "Приветствие (необязательно)"; color: Theme.textOnSurfaceVariant }
            TextArea {
                id: greeting
                objectName: "greetingField"
                Layout.fillWidth: true
                Layout.minimumHeight: 2 * font.pixelSize * 1.5 + topPadding + bottomPadding
                Layout.maximumHeight: 5 * font.pixelSize * 1.5 + topPadding + bottomPadding
                wrapMode: TextEdit.Wrap
                readOnly: root.dialogModel.checking || root.dialogModel.sending || root.dialogModel.storedAttempt
                background: Rectangle { radius: 8; color: Theme.surfaceVariant }
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: "Шифруется для получателя."
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
                Text {
                    objectName: "greetingCounter"
                    text: root.dialogModel.greetingLength(greeting.text) + "/280"
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
            }
            Text {
                objectName: "sendError"
                Layout.fillWidth: true
                visible: root.dialogModel.errorText.length > 0
                text: root.dialogModel.errorText
                color: Theme.error
                wrapMode: Text.Wrap
            }
            ProgressBar {
                Layout.fillWidth: true
                visible: root.dialogModel.sending
                indeterminate: true
            }
        }
    }

    footer: DialogButtonBox {
        background: null
        padding: 12
        Button {
            objectName: "sendClose"
            text: "Закрыть"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "sendSubmit"
            text: root.dialogModel.storedAttempt ? "Повторить запрос" : "Отправить запрос"
            enabled: !root.dialogModel.checking && !root.dialogModel.sending
            DialogButtonBox.buttonRole: DialogButtonBox.InvalidRole
            onClicked: root.dialogModel.send(greeting.text)
        }
    }
}
