import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// How to delete the selected messages: only here, or for both sides when every one of them is
// own and sent and the chat is writable.
AppDialog {
    id: root
    property var model: null
    property bool answered: false

    objectName: "deleteMessagesDialog"
    preferredWidth: 380
    title: "Удалить сообщения: " + (root.model ? root.model.deleteCount : 0) + "?"
    closePolicy: Popup.CloseOnEscape
    onClosed: {
        if (!root.answered && root.model)
            root.model.cancelDelete()
    }

    Connections {
        target: root.model
        function onDeleteOpened() {
            root.answered = false
            root.open()
        }
    }

    function answer(choice) {
        root.answered = true
        root.close()
        root.model.confirmDelete(choice)
    }

    contentItem: Flickable {
        id: scroll
        implicitHeight: Math.min(message.implicitHeight, 300)
        contentHeight: message.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }
        Label {
            id: message
            objectName: "deleteMessagesText"
            width: root.width - root.leftPadding - root.rightPadding
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
            text: root.model && root.model.deleteForBoth
                  ? "Можно удалить только у себя или у обоих собеседников."
                  : "Сообщения будут скрыты только на этом устройстве."
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 16
        RowLayout {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            TextButton {
                objectName: "deleteCancel"
                text: "Отмена"
                onClicked: root.close()
            }
            TextButton {
                objectName: "deleteForMe"
                text: "У меня"
                onClicked: root.answer("hide")
            }
            TextButton {
                objectName: "deleteForBoth"
                visible: root.model !== null && root.model.deleteForBoth
                text: "У всех"
                textColor: Theme.error
                onClicked: root.answer("delete")
            }
        }
    }
}
