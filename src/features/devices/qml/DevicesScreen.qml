import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Devices
import Vesk.Presentation

// The account's devices: connect another one, or revoke one after a confirmation.
Page {
    id: root
    objectName: "devicesScreen"
    required property DevicesScreenModel screenModel
    // The countdown's step of the revoke dialog; tests shorten it.
    property int revokeTickInterval: 1000
    signal back()
    // "Подключить устройство": the navigator opens the existing-device link screen.
    signal linkRequested()

    background: Rectangle { color: Theme.background }
    // Escape goes back, as the arrow does.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    header: PageHeader {
        id: header
        title: "Устройства"
        backName: "devicesBack"
        onBackClicked: root.back()
    }

    Connections {
        target: root.screenModel
        function onNotice(text) { notice.show(text) }
        function onCloseRequested() { root.back() }
    }

    BusyIndicator {
        objectName: "devicesLoading"
        anchors.centerIn: parent
        running: visible
        visible: root.screenModel.phase === "loading"
    }

    TextButton {
        objectName: "devicesRetry"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 32)
        visible: root.screenModel.phase === "failed"
        text: "\u{21BB} Не удалось загрузить. Повторить"
        onClicked: root.screenModel.retry()
    }

    ListView {
        id: list
        objectName: "devicesList"
        anchors.fill: parent
        visible: root.screenModel.phase === "loaded"
        clip: true
        model: root.screenModel.devices
        ScrollBar.vertical: ScrollBar {}
        header: ColumnLayout {
            width: list.width
            spacing: 0
            ItemDelegate {
                id: connect
                objectName: "devicesConnect"
                Layout.fillWidth: true
                padding: 16
                // A row takes no keyboard of its own: Tab reaches it, Enter opens it as Space does.
                focusPolicy: Qt.StrongFocus
                Keys.onReturnPressed: event => { connect.clicked(); event.accepted = true }
                Keys.onEnterPressed: event => { connect.clicked(); event.accepted = true }
                onClicked: root.linkRequested()
                // On the row's own edge: the list clips what lies outside it.
                FocusRing {
                    cornerRadius: 6
                    outset: 0
                    shown: connect.visualFocus
                }
                contentItem: RowLayout {
                    spacing: 16
                    Icon {
                        name: "devices"
                        size: Math.round(24 * Theme.textScale)
                        color: Theme.primary
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: "Подключить устройство"
                            wrapMode: Text.Wrap
                            color: Theme.textOnSurface
                            font.pixelSize: Theme.bodyLarge
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "Показать QR-код для нового устройства"
                            wrapMode: Text.Wrap
                            color: Theme.textOnSurfaceVariant
                        }
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.outline
                opacity: 0.4
            }
        }
        delegate: DeviceTile {
            width: list.width
            enabled: !root.screenModel.busy
            onRevokeClicked: revokeDialog.createObject(root, {
                deviceId: deviceId, deviceName: name, current: current,
                last: root.screenModel.isLast(), tickInterval: root.revokeTickInterval
            }).open()
        }
    }

    Component {
        id: revokeDialog
        DeviceRevokeDialog {
            id: dialog
            required property string deviceId
            onAccepted: root.screenModel.revoke(dialog.deviceId)
            onClosed: dialog.destroy()
        }
    }

    TransientNotice { id: notice; objectName: "devicesNotice" }
}
