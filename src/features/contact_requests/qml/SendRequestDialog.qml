import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.ContactRequests

// Sends a contact request with an optional greeting; with a stored earlier attempt it repeats
// that one (the field is locked then: the repeat always carries the stored greeting).
AppDialog {
    id: root
    objectName: "sendRequestDialog"
    required property SendRequestDialogModel dialogModel

    title: root.dialogModel.title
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
            Label {
                Layout.fillWidth: true
                text: "Переписка станет доступна после принятия запроса."
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "storedAttemptNote"
                Layout.fillWidth: true
                visible: root.dialogModel.storedAttempt
                text: "Есть сохранённая попытка. Повтор проверит её состояние и отправит прежнее приветствие, если запрос ещё не был принят сервером."
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
            Label { text: "Приветствие (необязательно)"; color: Theme.textOnSurfaceVariant }
            AppTextArea {
                id: greeting
                objectName: "greetingField"
                Layout.fillWidth: true
                Layout.minimumHeight: 2 * font.pixelSize * 1.5 + topPadding + bottomPadding
                Layout.maximumHeight: 5 * font.pixelSize * 1.5 + topPadding + bottomPadding
                readOnly: root.dialogModel.checking || root.dialogModel.sending || root.dialogModel.storedAttempt
                mainButton: submit
                // Opened while the check runs: the keyboard comes here once it can type.
                onReadOnlyChanged: if (!readOnly && root.opened) forceActiveFocus()
            }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: "Шифруется для получателя."
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
                Label {
                    objectName: "greetingCounter"
                    text: root.dialogModel.greetingLength(greeting.text) + "/280"
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
            }
            Label {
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

    footer: DialogButtons {
        TextButton {
            objectName: "sendClose"
            text: "Закрыть"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            id: submit
            objectName: "sendSubmit"
            text: root.dialogModel.storedAttempt ? "Повторить запрос" : "Отправить запрос"
            enabled: !root.dialogModel.checking && !root.dialogModel.sending
            DialogButtonBox.buttonRole: DialogButtonBox.InvalidRole
            onClicked: root.dialogModel.send(greeting.text)
        }
    }
}
