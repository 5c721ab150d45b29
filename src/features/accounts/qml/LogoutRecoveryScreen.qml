import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import Vesk.Presentation

// The home while a log-out that began earlier has not finished: its only way on is to finish
// it. The deletion was confirmed when it began, so it is not asked again.
Item {
    id: root
    objectName: "logoutRecoveryScreen"
    required property LogoutButtonModel buttonModel

    ColumnLayout {
        width: Math.min(root.width - 48, 480)
        anchors.centerIn: parent
        spacing: 16

        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "logout"
            size: 48
            color: Theme.textOnSurface
        }
        Label {
            color: Theme.textOnSurface
            objectName: "logoutRecoveryText"
            Layout.fillWidth: true
            text: "Выход из аккаунта не завершён. Удаление ключей и истории уже было "
                + "подтверждено. Завершите удаление данных, чтобы создать новый аккаунт."
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "logoutRecoveryError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: root.buttonModel.errorText
            color: Theme.error
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        LogoutButton {
            Layout.alignment: Qt.AlignHCenter
            buttonModel: root.buttonModel
        }
    }
}
