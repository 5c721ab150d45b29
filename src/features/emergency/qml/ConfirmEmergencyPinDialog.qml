import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The normal PIN before a change is stored. The check is the PIN gate's own: a panic PIN typed
// here sends a real alert, so the dialog says so.
AppDialog {
    id: root
    objectName: "confirmEmergencyPinDialog"
    property bool shown: false
    signal confirmed(string pin)
    signal cancelled()

    title: "Подтвердите изменения"
    acceptButton: confirmButton
    visible: root.shown
    onClosed: {
        pinField.text = ""
        if (root.shown)
            root.cancelled()
    }

    function submit() {
        if (pinField.text.length !== 6)
            return
        const pin = pinField.text
        pinField.text = ""
        root.confirmed(pin)
    }

    contentItem: ColumnLayout {
        spacing: 8
        Label {
            objectName: "confirmEmergencyPinWarning"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.textOnSurfaceVariant
            text: "Введите обычный PIN. Паник-PIN здесь не подтверждает изменения, а отправляет "
                + "настоящую тревогу выбранным получателям."
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.textOnSurface
            text: "Обычный PIN"
        }
        AppTextField {
            id: pinField
            objectName: "confirmEmergencyPinField"
            Layout.fillWidth: true
            focus: true
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhDigitsOnly
            onTextEdited: DigitFilter.keep(pinField, 6)
        }
    }

    footer: DialogButtons {
        TextButton {
            objectName: "confirmEmergencyPinCancel"
            text: "Отмена"
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: root.close()
        }
        FilledButton {
            id: confirmButton
            objectName: "confirmEmergencyPinConfirm"
            text: "Подтвердить"
            enabled: pinField.text.length === 6
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: root.submit()
        }
    }
}
