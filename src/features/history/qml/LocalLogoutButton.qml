import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The account's log-out in its local-only form: asks first, with the same confirmation as every
// log-out (what goes, what stays, that it cannot be undone, a counted-down confirm button), then
// logs this device out deleting the local data only.
Item {
    id: root
    property bool busy: false
    signal confirmed()

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    TextButton {
        id: button
        objectName: "localLogout"
        textColor: Theme.error
        enabled: !root.busy
        text: "Выйти и удалить локальные данные"
        // A new dialog each time: its countdown starts from the beginning.
        onClicked: confirmDialog.createObject(root).open()
        contentItem: RowLayout {
            spacing: 8
            Icon {
                name: "logout"
                size: 20
                color: Theme.error
            }
            Label {
                Layout.fillWidth: true
                text: button.text
                color: Theme.error
                opacity: button.enabled ? 1.0 : 0.5
            }
        }
    }

    Component {
        id: confirmDialog
        AppDialog {
            id: dialog
            objectName: "localLogoutConfirm"
            title: "Удалить данные с устройства?"
            onAccepted: root.confirmed()
            onClosed: destroy()

            contentItem: ScrollView {
                contentWidth: availableWidth
                clip: true
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    Label {
                        objectName: "localLogoutBody"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: Theme.textOnSurface
                        text: "С этого устройства будут удалены секрет доступа к аккаунту, все "
                            + "ключи переписки и приветствий, история сообщений и неотправленные "
                            + "сообщения.\n\nДругие подключённые устройства сохранят переписку. "
                            + "Восстановить доступ можно только через другое подключённое "
                            + "устройство. Если это последнее устройство, войти в аккаунт снова "
                            + "пока невозможно. Аккаунт на сервере и сообщения у собеседников "
                            + "останутся."
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: Theme.textOnSurface
                        text: "Этот выход не отключает устройство на сервере. Если доступ к "
                            + "аккаунту восстановится, отключите его с другого устройства."
                    }
                    IrreversibleWarning {
                        Layout.fillWidth: true
                    }
                }
            }

            footer: DialogButtons {
                TextButton {
                    objectName: "localLogoutCancel"
                    text: "Отмена"
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                CountdownConfirmButton {
                    objectName: "localLogoutConfirmButton"
                    label: "Выйти и удалить данные"
                    DialogButtonBox.buttonRole: DialogButtonBox.InvalidRole
                    onConfirmed: dialog.accept()
                }
            }
        }
    }
}
