import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Root
import Vesk.Presentation

// The one application frame: the home chosen from the account state, and above it the PIN
// gate, the busy veil, the call guard, the lock curtain and the call overlays. Later areas
// plug their pages and layers into the component slots; an empty slot shows nothing.
Rectangle {
    id: root
    objectName: "zemaroApp"
    required property RootViewModel rootModel

    // Homes.
    property Component registrationScreen
    property Component logoutRecoveryScreen
    property Component homeScreen // the home inside the history gate and the chat inbox scope
    // Layers: each gets `rootModel` when it declares it.
    property Component pinGate
    property Component callLockScreenGuard
    property Component callOverlay
    property Component groupCallOverlay

    color: Theme.background

    Loader {
        id: home
        objectName: "home"
        anchors.fill: parent
        sourceComponent: {
            switch (root.rootModel.home) {
            case RootViewModel.Loading:
                return loading
            case RootViewModel.StorageError:
                return storageError
            case RootViewModel.LogoutRecovery:
                return root.logoutRecoveryScreen
            case RootViewModel.Registration:
                return root.registrationScreen
            default:
                return root.homeScreen
            }
        }
    }

    Loader {
        objectName: "pinGateLayer"
        anchors.fill: parent
        // Keyed by the account: another account gets a fresh gate.
        active: root.rootModel.pinGateAccountId.length > 0 && root.pinGate !== null
        sourceComponent: root.pinGate
    }

    Rectangle {
        objectName: "busyVeil"
        anchors.fill: parent
        visible: root.rootModel.busyVeil
        color: Qt.rgba(0, 0, 0, 0.4)
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: root.callLockScreenGuard
    }

    Rectangle {
        objectName: "lockCurtain"
        anchors.fill: parent
        visible: root.rootModel.curtain
        color: Theme.background
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
        ColumnLayout {
            anchors.centerIn: parent
            spacing: 16
            IconTile { Layout.alignment: Qt.AlignHCenter; icon: "lock" }
            Text {
                objectName: "lockCurtainText"
                text: "Приложение заблокировано"
                color: Theme.onSurface
                font.pixelSize: Theme.titleMedium
            }
        }
    }

    Loader { anchors.fill: parent; sourceComponent: root.callOverlay }
    Loader { anchors.fill: parent; sourceComponent: root.groupCallOverlay }

    Component {
        id: loading
        Item {
            BusyIndicator { objectName: "loadingIndicator"; anchors.centerIn: parent; running: true }
        }
    }

    Component {
        id: storageError
        Item {
            ColumnLayout {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 480)
                spacing: 12
                Text {
                    objectName: "storageErrorText"
                    Layout.fillWidth: true
                    text: "Не удалось прочитать защищённое хранилище. Данные не удалены."
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.onSurface
                    font.pixelSize: Theme.titleMedium
                }
                Text {
                    objectName: "storageErrorCode"
                    Layout.fillWidth: true
                    text: "Код диагностики: " + root.rootModel.storageFailureCode
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.onSurfaceVariant
                }
                Button {
                    objectName: "storageErrorRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Повторить"
                    highlighted: true
                    onClicked: root.rootModel.retryLoad()
                }
            }
        }
    }
}
