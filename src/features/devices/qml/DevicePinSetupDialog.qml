import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Devices
import Vesk.Presentation

// This device's own protection after a link: a PIN of its own, or none. Only "Вернуться" or a
// finished set-up closes it.
AppDialog {
    id: root
    objectName: "devicePinSetupDialog"
    required property DevicePinSetupDialogModel dialogModel

    title: root.dialogModel.title
    closePolicy: Popup.NoAutoClose
    // Enter goes on to the repeat field and saves from the last one; Escape steps back.
    acceptButton: withPin
    rejectButton: back

    // The keyboard starts in the PIN field, also when the field shows only once the status came.
    function takeKeys() {
        if (root.opened && root.dialogModel.pinShown && !pinField.activeFocus && !repeatField.activeFocus)
            pinField.forceActiveFocus()
    }
    function saveWithPin() {
        if (root.dialogModel.withPinLabel.length > 0 && root.dialogModel.withPinEnabled)
            root.dialogModel.saveWithPin(pinField.text, repeatField.text)
    }
    onOpened: takeKeys()

    Connections {
        target: root.dialogModel
        function onClosed() { root.close() }
        function onChanged() {
            if (!root.dialogModel.pinShown) {
                pinField.text = ""
                repeatField.text = ""
            }
            root.takeKeys()
        }
    }

    contentItem: ScrollView {
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: "PIN относится только к этому устройству. Код с другого устройства вводить не нужно."
            }
            AppTextField {
                id: pinField
                objectName: "devicePinField"
                Layout.fillWidth: true
                visible: root.dialogModel.pinShown
                enabled: !root.dialogModel.busy
                placeholderText: "PIN: 6 цифр"
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhDigitsOnly
                onTextEdited: DigitFilter.keep(pinField, 6)
            }
            AppTextField {
                id: repeatField
                objectName: "devicePinRepeat"
                Layout.fillWidth: true
                visible: root.dialogModel.repeatShown
                enabled: !root.dialogModel.busy
                placeholderText: "Повторите PIN"
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhDigitsOnly
                onTextEdited: DigitFilter.keep(repeatField, 6)
            }
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: root.dialogModel.busy
                running: visible
            }
            Label {
                objectName: "devicePinError"
                Layout.fillWidth: true
                visible: text.length > 0
                wrapMode: Text.Wrap
                color: Theme.error
                text: root.dialogModel.errorText
            }
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 28
        Flow {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.topMargin: 12
            layoutDirection: Qt.RightToLeft
            spacing: 8
            FilledButton {
                id: withPin
                objectName: "devicePinWith"
                visible: root.dialogModel.withPinLabel.length > 0
                enabled: root.dialogModel.withPinEnabled
                text: root.dialogModel.withPinLabel
                onClicked: root.saveWithPin()
            }
            TextButton {
                objectName: "devicePinWithout"
                visible: root.dialogModel.withoutPinLabel.length > 0
                enabled: root.dialogModel.withoutPinEnabled
                text: root.dialogModel.withoutPinLabel
                onClicked: root.dialogModel.saveWithoutPin()
            }
            TextButton {
                id: back
                objectName: "devicePinBack"
                enabled: root.dialogModel.backEnabled
                text: "Вернуться"
                onClicked: root.dialogModel.goBack()
            }
        }
    }
}
