import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Pin

// The six-digit PIN dialog: one of change, set-up, removal, panic PIN on or off. It cannot be
// dismissed from outside and not at all while busy; closing empties every code field.
AppDialog {
    id: root
    objectName: "pinDialog"
    required property PinDialogModel dialogModel
    signal done(bool success)

    readonly property bool busy: root.dialogModel.busy
    readonly property bool editable: !root.busy && !root.dialogModel.pending

    closePolicy: Popup.NoAutoClose
    // Enter goes from field to field and saves from the last one; Escape cancels as "Отмена"
    // does, not while busy.
    acceptButton: saveButton
    rejectButton: cancelButton
    title: root.dialogModel.title

    component CodeField: ColumnLayout {
        id: field
        property alias label: caption.text
        property alias text: input.text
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
            enabled: root.editable
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onTextEdited: DigitFilter.keep(input, 6)
        }
    }

    contentItem: ScrollView {
        id: scroll
        contentWidth: availableWidth
        clip: true
        // Scrolls once the codes do not fit the window.
        implicitHeight: column.implicitHeight

        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 12

            Label {
                objectName: "pinDialogExplanation"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: root.dialogModel.explanation
            }
            CodeField {
                id: currentField
                objectName: "pinDialogCurrent"
                visible: root.dialogModel.showCurrent
                label: root.dialogModel.currentLabel
            }
            CodeField {
                id: newField
                objectName: "pinDialogNew"
                visible: root.dialogModel.showNew
                label: "Новый PIN"
            }
            CodeField {
                id: newRepeatField
                objectName: "pinDialogNewRepeat"
                visible: root.dialogModel.showNew
                label: "Повторите PIN"
            }
            CodeField {
                id: panicField
                objectName: "pinDialogPanic"
                visible: root.dialogModel.showPanic
                label: "Новый паник-PIN"
            }
            CodeField {
                id: panicRepeatField
                objectName: "pinDialogPanicRepeat"
                visible: root.dialogModel.showPanic
                label: "Повторите паник-PIN"
            }
            Label {
                objectName: "pinDialogPending"
                Layout.fillWidth: true
                visible: root.dialogModel.pending
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
                text: "Завершите настройку теми же кодами."
            }
            Label {
                objectName: "pinDialogError"
                Layout.fillWidth: true
                visible: text.length > 0
                wrapMode: Text.Wrap
                color: Theme.error
                text: root.dialogModel.errorText
            }
        }
    }

    // Action roles: the box must not close the dialog by itself, a failed save keeps it open.
    footer: DialogButtons {
        TextButton {
            id: cancelButton
            objectName: "pinDialogCancel"
            text: "Отмена"
            enabled: !root.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: root.finish(false)
        }
        FilledButton {
            id: saveButton
            objectName: "pinDialogSave"
            text: root.dialogModel.mainLabel
            enabled: !root.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: root.save()
        }
    }

    function save() {
        root.dialogModel.save(currentField.text, newField.text, newRepeatField.text,
            panicField.text, panicRepeatField.text)
    }

    function finish(success) {
        if (root.busy)
            return
        for (const field of [currentField, newField, newRepeatField, panicField, panicRepeatField])
            field.text = ""
        root.dialogModel.close()
        root.close()
        root.done(success)
    }

    // The Escape key and the like close the popup without passing through finish.
    onClosed: {
        for (const field of [currentField, newField, newRepeatField, panicField, panicRepeatField])
            field.text = ""
        root.dialogModel.close()
    }

    // Taken off the screen (another account, a lock): the operation stops with it.
    Component.onDestruction: root.dialogModel.close()

    Connections {
        target: root.dialogModel
        function onFinished(success) { root.finish(success) }
    }
}
