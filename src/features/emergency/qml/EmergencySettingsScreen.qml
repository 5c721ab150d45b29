import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Emergency

// Who receives a panic alert and with which personal instruction. Nothing is loaded until the
// user opens the settings with the normal PIN.
Page {
    id: root
    objectName: "emergencySettingsScreen"
    required property EmergencySettingsScreenModel screenModel
    property QtObject avatarImages: null
    signal backRequested()

    // Follows the user's text size.
    font.pixelSize: Theme.bodyMedium
    background: Rectangle { color: Theme.background }

    header: PageHeader {
        id: header
        title: "Получатели тревоги"
        backName: "emergencySettingsBack"
        backEnabled: !root.screenModel.busy
        onBackClicked: root.backRequested()
    }

    // The keyboard starts in the PIN field while the settings wait for it.
    function takeKeyboard() {
        if (pinField.visible && pinField.enabled)
            pinField.forceActiveFocus()
    }
    Component.onCompleted: Qt.callLater(root.takeKeyboard)
    StackView.onActivated: root.takeKeyboard()

    // Enter in the PIN field opens the settings, as the button does.
    DialogKeys {
        scope: root
        active: !root.screenModel.opened
        acceptButton: openButton
    }
    // Escape goes back, as the arrow does, also once the settings are open.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    // The typed PIN goes after every operation, whatever its outcome.
    readonly property int pinResets: root.screenModel.pinResets
    onPinResetsChanged: pinField.text = ""

    ScrollView {
        id: scroll
        anchors.fill: parent
        // Its own width, not its content's: the content is laid out to the width it gets.
        implicitWidth: 360
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 640)
            x: (scroll.availableWidth - width) / 2
            spacing: 12

            Label {
                objectName: "emergencyIntro"
                Layout.fillWidth: true
                Layout.topMargin: 16
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: "Эти контакты получат тревогу при вводе паник-PIN. Для каждого можно "
                    + "добавить личную инструкцию. Список можно оставить пустым."
            }

            // Before opening: the normal PIN, then the settings.
            Label {
                visible: !root.screenModel.opened && root.screenModel.pinRequired
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
                text: "Обычный PIN для подтверждения изменений"
            }
            AppTextField {
                id: pinField
                objectName: "emergencyPinField"
                visible: !root.screenModel.opened && root.screenModel.pinRequired
                Layout.fillWidth: true
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhDigitsOnly
                onTextEdited: DigitFilter.keep(pinField, 6)
                enabled: !root.screenModel.busy
                onVisibleChanged: root.takeKeyboard()
            }
            FilledButton {
                id: openButton
                objectName: "emergencyOpen"
                visible: !root.screenModel.opened
                text: "Открыть настройки тревоги"
                enabled: !root.screenModel.busy
                onClicked: root.screenModel.open(pinField.text, continueBox.checked)
            }
            AppCheckBox {
                id: continueBox
                objectName: "emergencyContinue"
                visible: !root.screenModel.opened && root.screenModel.continueOffered
                Layout.fillWidth: true
                enabled: !root.screenModel.busy
                text: "Продолжить настройку, уже завершённую другим собственным устройством"
            }

            // After opening.
            Label {
                objectName: "emergencyNoRecipients"
                visible: root.screenModel.opened && recipientList.count === 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
                text: "Получатели не выбраны. При тревоге никто не получит уведомление."
            }
            Repeater {
                id: recipientList
                model: root.screenModel.opened ? root.screenModel.recipients : null
                delegate: EmergencyRecipientBlock {
                    Layout.fillWidth: true
                    avatarImages: root.avatarImages
                    editable: !root.screenModel.busy && !root.screenModel.pending
                    mainButton: saveButton
                    onRemoveRequested: id => root.screenModel.remove(id)
                    onInstructionEdited: (id, text) => root.screenModel.setInstruction(id, text)
                }
            }
            OutlinedButton {
                objectName: "emergencyAdd"
                visible: root.screenModel.opened
                text: "+ Добавить"
                enabled: !root.screenModel.busy && !root.screenModel.pending
                onClicked: root.screenModel.openPicker()
            }
            Label {
                objectName: "emergencyPendingText"
                visible: root.screenModel.opened && root.screenModel.pending
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: "Ответ на сохранение не подтверждён. Повтор подтвердит результат того же "
                    + "изменения."
            }
            RowLayout {
                visible: root.screenModel.opened
                spacing: 8
                FilledButton {
                    id: saveButton
                    objectName: "emergencySave"
                    text: root.screenModel.pending ? "Подтвердить сохранение" : "Сохранить"
                    enabled: !root.screenModel.busy
                    onClicked: root.screenModel.save()
                }
                TextButton {
                    objectName: "emergencyReload"
                    visible: root.screenModel.stale
                    text: "Загрузить изменения"
                    enabled: !root.screenModel.busy && !root.screenModel.pending
                    onClicked: root.screenModel.reload()
                }
            }
            ProgressBar {
                objectName: "emergencyProgress"
                visible: root.screenModel.busy && !root.screenModel.confirming
                Layout.fillWidth: true
                indeterminate: true
            }
            Label {
                objectName: "emergencyNotice"
                visible: text.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.textOnSurface
                text: root.screenModel.noticeText
            }
            Label {
                objectName: "emergencyError"
                visible: text.length > 0
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.error
                text: root.screenModel.errorText
            }
        }
    }

    EmergencyRecipientPicker {
        pickerModel: root.screenModel.picker
        avatarImages: root.avatarImages
        shown: root.screenModel.pickerOpen
        onPicked: id => root.screenModel.pick(id)
        onDismissed: root.screenModel.closePicker()
    }

    ConfirmEmergencyPinDialog {
        shown: root.screenModel.confirming
        onConfirmed: pin => root.screenModel.confirmSave(pin)
        onCancelled: root.screenModel.cancelSave()
    }
}
