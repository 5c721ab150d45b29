import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.History

// Keeps the home closed until the account's history key is open: a waiting view while it
// loads, a retry view (every 10 seconds) when it fails for now, and a reset view when the
// history cannot be opened any more. `child` shows once the key is open.
Item {
    id: root
    objectName: "historyGate"
    required property HistoryGateModel gateModel
    property Component child

    readonly property int view: root.gateModel.view

    Loader {
        objectName: "historyGateChild"
        anchors.fill: parent
        active: root.view === HistoryGateModel.Child
        sourceComponent: root.child
    }

    HistoryGateMessage {
        objectName: "historyGateLoading"
        anchors.fill: parent
        visible: root.view === HistoryGateModel.Loading
        icon: "lock-clock"
        text: "Открываем переписку…"
        busy: true
    }

    HistoryGateMessage {
        objectName: "historyGateRetry"
        anchors.fill: parent
        visible: root.view === HistoryGateModel.Retry
        icon: "cloud-off"
        text: root.gateModel.failureText
        detail: "Без сервера переписку открыть нельзя."
        actionLabel: "Повторить"
        onActivated: root.gateModel.retry()
        extra: Component {
            LocalLogoutButton {
                busy: root.gateModel.loggingOut
                onConfirmed: root.gateModel.logoutLocally()
            }
        }
    }

    HistoryGateMessage {
        objectName: "historyGateReset"
        anchors.fill: parent
        visible: root.view === HistoryGateModel.Reset
        icon: "delete-forever"
        text: "Прежнюю историю переписки открыть нельзя: она уничтожена или ключ на этом устройстве потерян.\n\nАккаунт сохранён. Чтобы продолжить, удалите локальные данные переписки. Новую историю можно создать на единственном устройстве аккаунта. Если история сохранилась на другом устройстве, подключитесь к нему через QR."
        detail: root.gateModel.resetError
        busy: root.gateModel.busy
        actionLabel: "Удалить и продолжить"
        actionEnabled: !root.gateModel.busy
        onActivated: root.gateModel.reset()
        extra: Component {
            TextButton {
                objectName: "historyGateDevices"
                enabled: !root.gateModel.busy
                text: "Устройства аккаунта"
                onClicked: root.gateModel.openDevices()
            }
        }
    }
}
