import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Asks before a link from a message leaves the application; shows the address as it stands.
AppDialog {
    id: root
    property string link
    signal confirmed(string link)

    function ask(address) {
        link = address
        open()
    }

    objectName: "openLinkDialog"
    preferredWidth: 420
    title: "Открыть ссылку?"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: ColumnLayout {
        // A wrapping text directly as the content loops through the dialog's height.
        TextEdit {
            Layout.fillWidth: true
            objectName: "openLinkAddress"
            text: root.link
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            textFormat: TextEdit.PlainText
            color: Theme.textOnSurface
            font.pixelSize: Theme.bodyMedium
        }
    }
    footer: DialogButtons {
        TextButton {
            objectName: "openLinkCancel"
            text: "Отмена"
            onClicked: root.close()
        }
        TextButton {
            objectName: "openLinkConfirm"
            text: "Открыть"
            onClicked: {
                const address = root.link
                root.close()
                root.confirmed(address)
            }
        }
    }
}
