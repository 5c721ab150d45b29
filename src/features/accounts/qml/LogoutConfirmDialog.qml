import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import Vesk.Presentation

// "Are you sure": what goes, what stays, and that it cannot be undone. Anything but the
// confirm button, once its countdown has run out, answers no.
AppDialog {
    id: root
    objectName: "logoutConfirmDialog"
    required property LogoutButtonModel buttonModel

    title: root.buttonModel.confirmTitle

    contentItem: ScrollView {
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            Label {
                color: Theme.textOnSurface
                objectName: "logoutConfirmBody"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "С этого устройства будут удалены секрет доступа к аккаунту, все ключи "
                    + "переписки и приветствий, история сообщений и неотправленные сообщения.\n\n"
                    + "Другие подключённые устройства сохранят переписку. Восстановить доступ "
                    + "можно только через другое подключённое устройство. Если это последнее "
                    + "устройство, войти в аккаунт снова пока невозможно. Аккаунт на сервере и "
                    + "сообщения у собеседников останутся."
            }
            Label {
                color: Theme.textOnSurface
                objectName: "logoutConfirmLocalNote"
                Layout.fillWidth: true
                visible: root.buttonModel.localOnly
                wrapMode: Text.Wrap
                text: "Этот выход не отключает устройство на сервере. Если доступ к аккаунту "
                    + "восстановится, отключите его с другого устройства."
            }
            IrreversibleWarning {
                Layout.fillWidth: true
            }
        }
    }

    // A flow, not the button box: beside the confirm button with its countdown, "Отмена" ran
    // off the card in the narrow window at the largest text; here it takes a line of its own.
    footer: Item {
        implicitHeight: buttons.implicitHeight + 28
        Flow {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.topMargin: 12
            layoutDirection: Qt.RightToLeft
            spacing: 8
            CountdownConfirmButton {
                objectName: "logoutConfirm"
                width: Math.min(implicitWidth, buttons.width)
                label: "Выйти и удалить данные"
                onConfirmed: root.accept()
            }
            TextButton {
                objectName: "logoutCancel"
                text: "Отмена"
                onClicked: root.reject()
            }
        }
    }
}
