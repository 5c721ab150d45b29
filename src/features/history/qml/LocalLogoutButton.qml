import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The account's log-out in its local-only form: asks first, then logs this device out deleting
// the local data only.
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
        onClicked: confirm.open()
    }
    Dialog {
        id: confirm
        objectName: "localLogoutConfirm"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Выйти и удалить локальные данные?"
        standardButtons: Dialog.Ok | Dialog.Cancel
        Label {
            width: 300
            wrapMode: Text.Wrap
            text: "Переписка и ключи на этом устройстве будут удалены. Аккаунт останется."
        }
        onAccepted: root.confirmed()
    }
}
