import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The account's log-out in its local-only form: asks first, with the account log-out's own
// confirmation (what goes, that it cannot be undone, a countdown), then logs this device out
// deleting the local data only.
Item {
    id: root
    property bool busy: false
    signal confirmed()

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    Button {
        id: button
        objectName: "localLogout"
        flat: true
        enabled: !root.busy
        text: "Выйти и удалить локальные данные"
        // A new dialog each time: its countdown starts from the beginning.
        onClicked: confirmDialog.createObject(root).open()
    }

    Component {
        id: confirmDialog
        Dialog {
            id: dialog
            objectName: "localLogoutConfirm"
            parent: Overlay.overlay
            anchors.centerIn: parent
            width: Math.min(parent ? parent.width - 48 : 440, 440)
            height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
            modal: true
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
                        Layout.fillWidth: true
                        color: Theme.textOnSurface
                        wrapMode: Text.Wrap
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
                        color: Theme.textOnSurface
                        wrapMode: Text.Wrap
                        text: "Этот выход не отключает устройство на сервере. Если доступ к "
                            + "аккаунту восстановится, отключите его с другого устройства."
                    }
                    IrreversibleWarning {
                        Layout.fillWidth: true
                    }
                }
            }

            footer: DialogButtonBox {
                Button {
                    objectName: "localLogoutCancel"
                    text: "Отмена"
                    flat: true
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
