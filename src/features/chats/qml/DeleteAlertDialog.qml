import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Asks before an alert goes from every device of the account.
AppDialog {
    id: root
    property string alertId
    signal confirmed(string alertId)

    function ask(id) {
        alertId = id
        open()
    }

    objectName: "deleteAlertDialog"
    preferredWidth: 400
    title: "Удалить тревогу?"
    closePolicy: Popup.CloseOnEscape

    contentItem: ColumnLayout {
        // A wrapping text directly as the content loops through the dialog's height.
        Label {
            Layout.fillWidth: true
            objectName: "deleteAlertText"
            text: "Тревога будет удалена на всех ваших устройствах. Отправитель не получит уведомления."
            wrapMode: Text.Wrap
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.bodyMedium
        }
    }
    footer: DialogButtons {
        TextButton {
            objectName: "deleteAlertCancel"
            text: "Отмена"
            onClicked: root.close()
        }
        TextButton {
            objectName: "deleteAlertConfirm"
            text: "Удалить"
            textColor: Theme.error
            onClicked: {
                const id = root.alertId
                root.close()
                root.confirmed(id)
            }
        }
    }
}
