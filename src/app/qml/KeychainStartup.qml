import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Root
import Vesk.Presentation

// The first screen: a spinner while the keychain is probed; when it fails, why, the assurance
// that nothing was changed, and a retry. Shown before the theme and settings exist, so it keeps
// the toolkit's own look.
Item {
    id: root
    objectName: "keychainStartup"
    required property KeychainStartupModel startupModel

    BusyIndicator {
        objectName: "probeRunning"
        anchors.centerIn: parent
        running: root.startupModel.running
        visible: !root.startupModel.failed
    }

    ScrollView {
        anchors.fill: parent
        visible: root.startupModel.failed
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(parent.width - 48, 480)
            x: (parent.width - width) / 2
            y: Math.max(24, (root.height - implicitHeight) / 2)
            spacing: 16

            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "lock"
                size: 48
                color: palette.windowText
            }
            Label {
                objectName: "probeTitle"
                Layout.fillWidth: true
                text: "Защищённое хранилище недоступно"
                font.pixelSize: 20
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "probeExplanation"
                Layout.fillWidth: true
                text: root.startupModel.explanation
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "probeReassurance"
                Layout.fillWidth: true
                text: "Данные аккаунта не изменены. Не удаляйте данные приложения."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            FilledButton {
                objectName: "probeRetry"
                Layout.alignment: Qt.AlignHCenter
                text: "Повторить проверку"
                onClicked: root.startupModel.retry()
            }
        }
    }
}
