import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Devices
import Vesk.Presentation

// The first step of joining an existing account: this device's name, then show a code or scan
// the code of a signed-in computer.
Page {
    id: root
    objectName: "newDeviceLinkScreen"
    required property NewDeviceLinkScreenModel screenModel
    signal back()

    background: Rectangle { color: Theme.background }
    // Escape goes back, as the arrow does.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    header: PageHeader {
        id: header
        title: "Подключение к аккаунту"
        backName: "newDeviceLinkBack"
        onBackClicked: root.back()
    }

    Connections {
        target: root.screenModel
        function onNotice(text) { notice.show(text) }
        // The suggestion arrives after the field was made: the cursor goes to its end.
        function onDeviceNameChanged() {
            if (nameField.text !== root.screenModel.deviceName) {
                nameField.text = root.screenModel.deviceName
                nameField.cursorPosition = nameField.text.length
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(420, scroll.availableWidth - 32)
            x: (scroll.availableWidth - width) / 2
            spacing: 16
            Item { implicitHeight: 16 }
            IconTile {
                Layout.alignment: Qt.AlignHCenter
                icon: "devices"
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: "Понадобится уже подключённое устройство. На нём вы сверите код и подтвердите подключение."
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    text: "Название этого устройства"
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
                AppTextField {
                    id: nameField
                    objectName: "newDeviceName"
                    Layout.fillWidth: true
                    maximumLength: 64
                    Component.onCompleted: text = root.screenModel.deviceName
                    onTextEdited: root.screenModel.deviceName = text
                }
                Label {
                    objectName: "newDeviceNameCounter"
                    Layout.alignment: Qt.AlignRight
                    text: nameField.length + "/64"
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
            }
            FilledButton {
                objectName: "newDeviceShowCode"
                Layout.fillWidth: true
                text: "\u{25A3} Показать QR-код"
                onClicked: root.screenModel.showCode()
            }
            OutlinedButton {
                objectName: "newDeviceScan"
                Layout.fillWidth: true
                text: "Сканировать QR с компьютера"
                onClicked: scanner.open()
            }
            Item { implicitHeight: 16 }
        }
    }

    Popup {
        id: scanner
        objectName: "newDeviceScanner"
        parent: Overlay.overlay
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        padding: 0
        closePolicy: Popup.NoAutoClose
        contentItem: Loader {
            active: scanner.visible
            sourceComponent: QrScannerScreen {
                titleText: "QR-код компьютера"
                onAnswered: text => { scanner.close(); root.screenModel.scanned(text) }
                onAbandoned: scanner.close()
            }
        }
    }

    TransientNotice { id: notice; objectName: "newDeviceNotice" }
}
