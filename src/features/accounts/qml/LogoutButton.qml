import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import Vesk.Presentation

// Logs out or wipes this device's account data. A new log-out asks first, with a confirmation
// that unlocks only after a countdown; finishing an earlier one does not ask again.
TextButton {
    id: root
    objectName: "logoutButton"
    required property LogoutButtonModel buttonModel

    enabled: root.buttonModel.enabled
    text: root.buttonModel.label
    onClicked: {
        if (root.buttonModel.resume) {
            root.buttonModel.logout()
            return
        }
        // A new dialog each time: its countdown starts from the beginning.
        const dialog = confirmDialog.createObject(root)
        dialog.open()
    }

    contentItem: RowLayout {
        spacing: 8
        Item {
            implicitWidth: 20
            implicitHeight: 20
            BusyIndicator {
                objectName: "logoutBusy"
                anchors.fill: parent
                running: root.buttonModel.busy
                visible: running
            }
            Icon {
                anchors.fill: parent
                visible: !root.buttonModel.busy
                name: "logout"
                size: 20
                color: Theme.error
            }
        }
        Label {
            Layout.fillWidth: true
            text: root.text
            color: Theme.error
            opacity: root.enabled ? 1.0 : 0.5
        }
    }

    Component {
        id: confirmDialog
        LogoutConfirmDialog {
            buttonModel: root.buttonModel
            onAccepted: root.buttonModel.logout()
            onClosed: destroy()
        }
    }
}
