import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Pin

// Opens the PIN dialogs that the settings ask for by page name, and the notice shown when the
// device's protection no longer fits the entry. The frame calls open() with every page name; it
// answers false for pages that are not its own.
Item {
    id: root
    objectName: "pinDialogs"
    required property PinSettingsModel settingsModel
    // The dialog shown now, if any.
    property PinChangeDialog current: null
    signal dialogDone(bool success)

    function open(page) {
        if (page !== "pinSetup" && page !== "pinChange" && page !== "pinRemove")
            return false
        const model = root.settingsModel.openEntry(page)
        if (model)
            root.show(model)
        return true
    }

    function openPanic(disable) {
        const model = root.settingsModel.openPanic(disable)
        if (model)
            root.show(model)
        return model !== null
    }

    function show(model) {
        root.current = dialog.createObject(root, {dialogModel: model})
        root.current.open()
    }

    Component {
        id: dialog
        PinChangeDialog {
            onDone: success => root.dialogDone(success)
            onClosed: {
                if (root.current === this)
                    root.current = null
                destroy()
            }
        }
    }

    // A device still on the four-digit PIN gets that scheme's dialog.
    Connections {
        target: root.settingsModel
        function onLegacyRequested(entry) {
            const model = root.settingsModel.openLegacy(entry)
            if (model)
                legacyDialog.createObject(root, {dialogModel: model}).open()
        }
    }

    Component {
        id: legacyDialog
        PinLegacyDialog {
            onDone: success => root.dialogDone(success)
            onClosed: destroy()
        }
    }

    // "Изменить PIN?" before the first change of a dialog.
    Connections {
        target: root.current ? root.current.dialogModel : null
        function onConfirmationRequested() { confirm.open() }
    }

    AppDialog {
        id: confirm
        objectName: "pinConfirmDialog"
        title: "Изменить PIN?"
        contentItem: ColumnLayout {
            // A wrapping text directly as the content loops through the dialog's height.
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: "Если паник-PIN настроен, после смены обычного PIN его нужно настроить заново."
            }
        }
        footer: DialogButtons {
            TextButton {
                objectName: "pinConfirmCancel"
                text: "Отмена"
                // Roles of their own would let the box reorder them: cancel stays first.
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: confirm.reject()
            }
            FilledButton {
                objectName: "pinConfirmAccept"
                text: "Изменить PIN"
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: confirm.accept()
            }
        }
        onAccepted: {
            if (!root.current)
                return
            root.current.dialogModel.confirmChange()
            root.current.save()
        }
    }

    Connections {
        target: root.settingsModel
        function onNotice(text) {
            noticeText.text = text
            notice.open()
        }
    }

    AppDialog {
        id: notice
        objectName: "pinStateChanged"
        preferredWidth: 400
        closePolicy: Popup.NoAutoClose
        contentItem: ColumnLayout {
            // A wrapping text directly as the content loops through the dialog's height.
            Label {
                Layout.fillWidth: true
                id: noticeText
                objectName: "pinStateChangedText"
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
            }
        }
        footer: DialogButtons {
            TextButton {
                objectName: "pinStateChangedClose"
                text: "Закрыть"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
