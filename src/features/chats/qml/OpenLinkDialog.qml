import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Asks before a link from a message leaves the application; shows the address as it stands.
Dialog {
    id: root
    property string link
    signal confirmed(string link)

    function ask(address) {
        link = address
        open()
    }

    objectName: "openLinkDialog"
    modal: true
    width: Math.min(420, parent ? parent.width - 32 : 420)
    anchors.centerIn: Overlay.overlay
    title: "Открыть ссылку?"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 16

    contentItem: TextEdit {
        objectName: "openLinkAddress"
        text: root.link
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        textFormat: TextEdit.PlainText
        color: Theme.textOnSurface
        font.pixelSize: Theme.bodyMedium
    }
    footer: DialogButtonBox {
        Button {
            objectName: "openLinkCancel"
            text: "Отмена"
            flat: true
            onClicked: root.close()
        }
        Button {
            objectName: "openLinkConfirm"
            text: "Открыть"
            flat: true
            onClicked: {
                const address = root.link
                root.close()
                root.confirmed(address)
            }
        }
    }
}
