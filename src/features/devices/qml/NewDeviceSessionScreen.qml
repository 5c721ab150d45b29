import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Devices
import Vesk.Presentation

// The new device's link: its code for the signed-in device, then the safety code to compare
// there, and the finish once that device approved.
Page {
    id: root
    objectName: "newDeviceSessionScreen"
    required property NewDeviceSessionScreenModel screenModel
    signal closed()

    // The navigator sizes the page; a size taken from the content would follow the scroll view's
    // width back to itself.
    implicitWidth: 420
    implicitHeight: 640
    background: Rectangle { color: Theme.background }
    // Escape goes back, as the arrow does: a link under way asks first.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    header: PageHeader {
        id: header
        title: "Новое устройство"
        backName: "newDeviceSessionBack"
        onBackClicked: root.screenModel.back()
    }

    Connections {
        target: root.screenModel
        function onConfirmLeave() { leaveDialog.open() }
        function onFinished() { root.closed() }
        function onPinDialogChanged() { root.showPinDialog() }
    }

    // This device's protection, asked for by a running finish; the dialog goes before its model.
    property AppDialog pinDialog: null
    function showPinDialog() {
        if (root.pinDialog !== null) {
            root.pinDialog.destroy()
            root.pinDialog = null
        }
        if (root.screenModel.pinDialog !== null) {
            root.pinDialog = pinDialogComponent.createObject(root,
                { dialogModel: root.screenModel.pinDialog })
            root.pinDialog.open()
        }
    }
    Component {
        id: pinDialogComponent
        DevicePinSetupDialog {}
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(420, scroll.availableWidth - 32)
            x: (scroll.availableWidth - width) / 2
            spacing: 16
            Item { implicitHeight: 8 }

            ColumnLayout {
                objectName: "newDeviceCode"
                Layout.fillWidth: true
                visible: root.screenModel.view === "code"
                spacing: 16
                QrCodeView {
                    Layout.alignment: Qt.AlignHCenter
                    size: 280
                    margin: 20
                    rows: root.screenModel.qrRows
                    label: "QR-код подключения устройства"
                }
                Label {
                    objectName: "newDeviceCodeHint"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                    text: "На подключённом телефоне откройте «Устройства», нажмите «Подключить» и отсканируйте код."
                }
                // A signed-in computer shows a code of its own and scans none: say the road that works.
                Label {
                    objectName: "newDeviceComputerHint"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurfaceVariant
                    text: "Подключён только компьютер? Вернитесь, нажмите «Сканировать QR с компьютера», а на компьютере откройте «Настройки → Устройства» и нажмите «Подключить устройство»."
                }
            }

            ColumnLayout {
                objectName: "newDeviceCompare"
                Layout.fillWidth: true
                visible: root.screenModel.view === "compare"
                spacing: 12
                IconTile {
                    Layout.alignment: Qt.AlignHCenter
                    icon: "lock"
                }
                Label {
                    objectName: "newDeviceSafetyCode"
                    Layout.alignment: Qt.AlignHCenter
                    color: Theme.textOnSurface
                    font.pixelSize: Math.round(36 * Theme.textScale)
                    font.family: "monospace"
                    text: root.screenModel.safetyCode
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                    text: "Сверьте код на подключённом устройстве и подтвердите там подключение."
                }
            }

            BusyIndicator {
                objectName: "newDeviceLoading"
                Layout.alignment: Qt.AlignHCenter
                visible: root.screenModel.loading
                running: visible
            }
            Label {
                objectName: "newDeviceWaiting"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                visible: root.screenModel.view === "waiting" && !root.screenModel.loading
                    && root.screenModel.errorText.length === 0
                color: Theme.textOnSurfaceVariant
                text: "Ожидаем подтверждение…"
            }
            Label {
                objectName: "newDeviceError"
                Layout.fillWidth: true
                visible: text.length > 0
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.error
                text: root.screenModel.errorText
            }
            TextButton {
                objectName: "newDeviceRetry"
                Layout.alignment: Qt.AlignHCenter
                visible: root.screenModel.canRetry
                enabled: !root.screenModel.loading
                text: "Повторить завершение"
                onClicked: root.screenModel.retry()
            }
            Item { implicitHeight: 16 }
        }
    }

    AppDialog {
        id: leaveDialog
        objectName: "newDeviceLeaveDialog"
        title: "Прервать подключение?"
        contentItem: Label {
            wrapMode: Text.Wrap
            color: Theme.textOnSurface
            text: "Подключение не завершено. Если сервер уже добавил это устройство, отзовите его в «Настройки → Устройства» на другом устройстве."
        }
        footer: DialogButtons {
            TextButton {
                objectName: "newDeviceStay"
                text: "Остаться"
                onClicked: leaveDialog.reject()
            }
            TextButton {
                objectName: "newDeviceLeave"
                text: "Прервать"
                onClicked: {
                    leaveDialog.accept()
                    root.screenModel.leave()
                }
            }
        }
    }
}
