import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Pin

// The active account's lock screen over the application: the application shows only while the
// account's PIN session is valid, otherwise this screen loads what the account needs and asks
// for the PIN, a first PIN, or nothing. It replaces the application's screens while it shows.
Item {
    id: root
    objectName: "pinGate"
    required property PinGateModel gateModel
    property Component child
    // The local-only log-out control of the accounts area; without it a plain button that only
    // asks for it through logoutRequested.
    property Component logoutControl
    signal logoutRequested()

    readonly property int controls: root.gateModel.controls
    // The migration form's two new-PIN fields; emptied when the form goes.
    property string newPin
    property string newPinRepeat
    onControlsChanged: {
        if (root.controls !== PinGateModel.MigrationForm) {
            root.newPin = ""
            root.newPinRepeat = ""
        }
    }

    // Escape on the first-PIN screen declines it, as "Не сейчас" does.
    DialogKeys {
        scope: root
        rejectButton: skipButton
    }

    // Opens the keys again when the lock-out ends.
    Timer {
        running: root.gateModel.lockedOutNote
        repeat: true
        interval: Math.max(500, root.gateModel.lockedOutMs)
        onTriggered: root.gateModel.recheckLockOut()
    }

    Loader {
        objectName: "pinGateChild"
        anchors.fill: parent
        active: root.controls === PinGateModel.Unlocked
        sourceComponent: root.child
    }

    Rectangle {
        objectName: "pinGateLocking"
        anchors.fill: parent
        visible: root.controls === PinGateModel.Locking
        color: Theme.background
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
    }

    Rectangle {
        objectName: "pinGateScreen"
        anchors.fill: parent
        visible: root.controls !== PinGateModel.Unlocked && root.controls !== PinGateModel.Locking
        color: Theme.background
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }

        ScrollView {
            anchors.fill: parent
            contentWidth: availableWidth

            ColumnLayout {
                id: column
                width: Math.min(360, parent.width - 48)
                x: (parent.width - width) / 2
                // On the pad, the part down to the keys is centred and what comes and goes
                // under it (progress, a refusal) hangs below: a refused PIN must not move the
                // keys under the user's pointer.
                readonly property real centredHeight: root.controls === PinGateModel.Pad
                    ? pad.y + pad.height : implicitHeight
                y: Math.max(24, (root.height - centredHeight) / 2)
                spacing: 16

                IconTile {
                    Layout.alignment: Qt.AlignHCenter
                    icon: root.gateModel.padlockIcon ? "lock" : "chat"
                }
                Label {
                    objectName: "pinGateTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.gateModel.title
                    color: Theme.textOnSurface
                    font.pixelSize: Theme.titleLarge
                }
                Label {
                    objectName: "pinGateHint"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.gateModel.hint
                    color: Theme.textOnSurfaceVariant
                }
                Label {
                    objectName: "pinGateLockedOut"
                    Layout.fillWidth: true
                    visible: root.gateModel.lockedOutNote
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: root.gateModel.lockedOutText
                    color: Theme.error
                }

                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.controls === PinGateModel.Opening
                    running: visible
                }

                FilledButton {
                    objectName: "pinGateReload"
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.controls === PinGateModel.Retry
                    text: "Повторить"
                    onClicked: root.gateModel.load()
                }

                PinPad {
                    id: pad
                    objectName: "pinPad"
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.controls === PinGateModel.Pad
                    text: root.gateModel.pin
                    length: root.gateModel.pinLength
                    // Blocked after wrong attempts: the keys show it until the time named below.
                    padEnabled: visible && !root.gateModel.busy && !root.gateModel.lockedOutNote
                    onEdited: value => root.gateModel.pin = value
                    onCompleted: root.gateModel.submitCompleted()
                }
                // A legacy device whose account PIN was changed on another device.
                Label {
                    objectName: "pinGateAccountPinHint"
                    Layout.fillWidth: true
                    visible: root.controls === PinGateModel.Pad && root.gateModel.accountPinAsked
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: "PIN аккаунта изменён на другом устройстве. Введите прежний локальный PIN выше, а текущий PIN аккаунта — ниже."
                }
                PinField {
                    objectName: "pinGateAccountPin"
                    Layout.fillWidth: true
                    visible: root.controls === PinGateModel.Pad && root.gateModel.accountPinAsked
                    label: "Текущий PIN аккаунта"
                    maximumLength: 4
                    text: root.gateModel.accountPin
                    onEdited: value => root.gateModel.accountPin = value
                    onAccepted: root.gateModel.submit()
                }
                ProgressBar {
                    Layout.fillWidth: true
                    visible: root.controls === PinGateModel.Pad && root.gateModel.busy
                    indeterminate: true
                }
                FilledButton {
                    objectName: "pinGateResend"
                    Layout.fillWidth: true
                    visible: root.gateModel.retryShown
                    enabled: !root.gateModel.busy
                    text: "Повторить"
                    onClicked: root.gateModel.submit()
                }

                ColumnLayout {
                    objectName: "pinGateFirstPin"
                    Layout.fillWidth: true
                    visible: root.controls === PinGateModel.FirstPin
                    spacing: 12
                    // The keyboard starts in the first field whenever the form shows.
                    function takeKeyboard() {
                        if (visible && enabled)
                            newPinField.takeFocus()
                    }
                    onVisibleChanged: takeKeyboard()
                    // Also once a call over the lock is gone: made under it, the field could not
                    // take the keyboard.
                    onEnabledChanged: Qt.callLater(takeKeyboard)
                    Component.onCompleted: Qt.callLater(takeKeyboard)
                    PinField {
                        id: newPinField
                        objectName: "pinGateNewPin"
                        label: "PIN"
                        text: root.gateModel.pin
                        onEdited: value => root.gateModel.pin = value
                        onAccepted: root.gateModel.submit()
                    }
                    PinField {
                        objectName: "pinGateRepeatPin"
                        label: "Повторите PIN"
                        text: root.gateModel.repeatPin
                        onEdited: value => root.gateModel.repeatPin = value
                        onAccepted: root.gateModel.submit()
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        TonalButton {
                            id: skipButton
                            objectName: "pinGateSkip"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            enabled: !root.gateModel.busy
                            text: "Не сейчас"
                            onClicked: root.gateModel.skip()
                        }
                        FilledButton {
                            objectName: "pinGateSave"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            enabled: !root.gateModel.busy
                            text: "Сохранить"
                            onClicked: root.gateModel.submit()
                        }
                    }
                }

                ColumnLayout {
                    objectName: "pinGateMigration"
                    Layout.fillWidth: true
                    visible: root.controls === PinGateModel.MigrationForm
                    spacing: 12
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        color: Theme.textOnSurfaceVariant
                        text: "Выберите шестизначный PIN."
                    }
                    PinField {
                        id: migrationNew
                        objectName: "pinGateMigrationNew"
                        label: "Новый PIN"
                        enabled: !root.gateModel.busy && !root.gateModel.removalHeld
                        text: root.newPin
                        onEdited: value => root.newPin = value
                    }
                    PinField {
                        id: migrationRepeat
                        objectName: "pinGateMigrationRepeat"
                        label: "Повторите новый PIN"
                        enabled: !root.gateModel.busy && !root.gateModel.removalHeld
                        text: root.newPinRepeat
                        onEdited: value => root.newPinRepeat = value
                        onAccepted: root.gateModel.completeMigration(root.newPin, root.newPinRepeat)
                    }
                    FilledButton {
                        id: migrationSave
                        objectName: "pinGateMigrationSave"
                        Layout.fillWidth: true
                        enabled: !root.gateModel.busy && !root.gateModel.removalHeld
                        text: root.gateModel.busy ? "Сохраняем…" : "Сохранить и открыть"
                        onClicked: root.gateModel.completeMigration(root.newPin, root.newPinRepeat)
                    }
                    TextButton {
                        objectName: "pinGateMigrationOff"
                        Layout.fillWidth: true
                        enabled: !root.gateModel.busy && !root.gateModel.configurationStarted
                        text: "Отключить PIN"
                        onClicked: disablePin.open()
                    }
                    TextButton {
                        objectName: "pinGateMigrationStartOver"
                        Layout.alignment: Qt.AlignHCenter
                        enabled: !root.gateModel.busy
                        text: "Начать заново"
                        onClicked: root.gateModel.restart()
                    }
                }

                TextButton {
                    objectName: "pinGateStartOver"
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.gateModel.errorText.length > 0
                        && root.controls === PinGateModel.FirstPin
                    enabled: !root.gateModel.busy
                    text: "Начать заново"
                    onClicked: root.gateModel.restart()
                }
                Label {
                    objectName: "pinGateError"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.gateModel.errorText
                    color: Theme.error
                }
                TextButton {
                    objectName: "pinGateLogout"
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.gateModel.offerLogout && root.logoutControl === null
                    enabled: !root.gateModel.busy && root.controls !== PinGateModel.Opening
                    text: "Выйти и удалить локальные данные"
                    onClicked: root.logoutRequested()
                }
                Loader {
                    objectName: "pinGateLogoutControl"
                    Layout.alignment: Qt.AlignHCenter
                    active: root.gateModel.offerLogout && root.logoutControl !== null
                    enabled: !root.gateModel.busy && root.controls !== PinGateModel.Opening
                    sourceComponent: root.logoutControl
                }
            }
        }
    }

    AppDialog {
        id: disablePin
        objectName: "pinGateDisableQuestion"
        title: "Отключить PIN?"
        contentItem: ColumnLayout {
            // A wrapping text directly as the content loops through the dialog's height.
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: "Переписку на этом устройстве сможет открыть любой, у кого есть доступ к разблокированному устройству. Установить PIN можно позже в настройках."
            }
        }
        footer: DialogButtons {
            TextButton {
                objectName: "pinGateDisableCancel"
                text: "Отмена"
                // Roles of their own would let the box reorder them: cancel stays first.
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: disablePin.reject()
            }
            FilledButton {
                objectName: "pinGateDisableConfirm"
                text: "Отключить"
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: disablePin.accept()
            }
        }
        onAccepted: root.gateModel.removeMigrationPin()
    }
}
