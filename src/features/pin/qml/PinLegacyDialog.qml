import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Pin

// The four-digit PIN dialog: set-up, change or removal on a device still on the legacy scheme.
// It cannot be dismissed from outside and not at all while busy; closing empties every field.
AppDialog {
    id: root
    objectName: "pinLegacyDialog"
    required property PinLegacyDialogModel dialogModel
    signal done(bool success)

    readonly property bool busy: root.dialogModel.busy

    preferredWidth: 420
    closePolicy: Popup.NoAutoClose
    // Enter goes from field to field and saves from the last one.
    acceptButton: saveButton
    title: root.dialogModel.title

    component CodeField: ColumnLayout {
        id: field
        property alias label: caption.text
        property alias text: input.text
        property alias input: input
        Layout.fillWidth: true
        spacing: 4
        Label {
            id: caption
            color: Theme.textOnSurfaceVariant
        }
        AppTextField {
            id: input
            objectName: field.objectName + "Input"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onTextEdited: DigitFilter.keep(input, 4)
        }
    }

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            objectName: "pinLegacyExplanation"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.textOnSurface
            text: root.dialogModel.explanation
        }
        CodeField {
            id: currentField
            objectName: "pinLegacyCurrent"
            visible: root.dialogModel.showCurrent
            label: "Текущий локальный PIN"
        }
        CodeField {
            id: accountField
            objectName: "pinLegacyAccount"
            visible: root.dialogModel.showAccountPin
            label: "Текущий PIN аккаунта"
        }
        CodeField {
            id: newField
            objectName: "pinLegacyNew"
            visible: root.dialogModel.showNew
            label: "Новый PIN"
        }
        CodeField {
            id: repeatField
            objectName: "pinLegacyRepeat"
            visible: root.dialogModel.showNew
            label: "Повторите новый PIN"
        }
        Label {
            objectName: "pinLegacyError"
            Layout.fillWidth: true
            visible: text.length > 0
            wrapMode: Text.Wrap
            color: Theme.error
            text: root.dialogModel.errorText
        }
    }

    footer: DialogButtons {
        TextButton {
            objectName: "pinLegacyCancel"
            text: "Отмена"
            enabled: !root.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: root.finish(false)
        }
        FilledButton {
            id: saveButton
            objectName: "pinLegacySave"
            text: root.dialogModel.mainLabel
            enabled: !root.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: root.save()
        }
    }

    function save() {
        root.dialogModel.save(currentField.text, newField.text, repeatField.text, accountField.text)
    }

    function clear() {
        for (const field of [currentField, accountField, newField, repeatField])
            field.text = ""
    }

    function finish(success) {
        if (root.busy)
            return
        root.clear()
        root.dialogModel.close()
        root.close()
        root.done(success)
    }

    onOpened: (root.dialogModel.showCurrent ? currentField : newField).input.forceActiveFocus()
    onClosed: {
        root.clear()
        root.dialogModel.close()
    }

    Connections {
        target: root.dialogModel
        function onFinished(success) { root.finish(success) }
    }
}
