import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Contacts

// The home list area: the lines, or the spinner, the failure or the empty view below the
// service chat line. Every view fills the area and stays pullable, so pull-to-refresh works on
// each of them.
ListView {
    id: root
    objectName: "homeList"
    required property ContactsScreenModel screenModel
    property bool wide: false
    // The account's avatar pictures for the contact lines.
    property QtObject avatarImages: null
    signal lineOpened(var line)
    signal menuRequested(Item item, string contactId)
    signal addRequested()

    clip: true
    spacing: 2
    boundsBehavior: Flickable.DragOverBounds
    model: root.screenModel.rows
    onDragEnded: if (contentY < originY - 64 && !root.screenModel.refreshing) root.screenModel.refresh()

    header: Item {
        width: root.width
        height: root.screenModel.refreshing ? 40 : 0
        BusyIndicator {
            anchors.centerIn: parent
            visible: parent.height > 0
            running: visible
            height: 32
        }
    }

    delegate: Loader {
        id: slot
        required property var line
        width: root.width
        sourceComponent: slot.line.kind === "service" ? serviceLine : contactLine
        Component {
            id: contactLine
            ContactLine {
                line: slot.line
                wide: root.wide
                avatarImages: root.avatarImages
                onOpened: root.lineOpened(slot.line)
                onMenuRequested: root.menuRequested(this, slot.line.id)
            }
        }
        Component {
            id: serviceLine
            ServiceChatLine {
                line: slot.line
                wide: root.wide
                onClicked: root.lineOpened(slot.line)
            }
        }
    }

    // The message views take what is left of the area.
    footer: Item {
        readonly property bool message: root.screenModel.waiting
            || root.screenModel.errorText.length > 0 || root.screenModel.empty.length > 0
        width: root.width
        // Only the service line can stand above a message view.
        height: message ? Math.max(root.height - (root.count > 0 ? 74 : 0) - root.headerItem.height, 240) : 72

        BusyIndicator {
            objectName: "homeLoading"
            anchors.centerIn: parent
            visible: root.screenModel.waiting
            running: visible
        }
        EmptyState {
            objectName: "homeFailure"
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 320)
            visible: !root.screenModel.waiting && root.screenModel.errorText.length > 0
            icon: "warning"
            title: root.screenModel.errorText
            action: TonalButton {
                objectName: "homeRetry"
                text: "Повторить"
                onClicked: root.screenModel.refresh()
            }
        }
        EmptyState {
            objectName: "homeEmpty"
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 320)
            visible: root.screenModel.empty.length > 0
            icon: root.screenModel.empty === "noContacts" ? "person"
                : root.screenModel.empty === "allRead" ? "chat" : "external"
            title: root.screenModel.emptyTitle
            message: root.screenModel.emptyText
            action: root.screenModel.empty === "noContacts" ? addButton : null
        }
        FilledButton {
            id: addButton
            objectName: "homeEmptyAdd"
            visible: root.screenModel.empty === "noContacts"
            text: "Добавить контакт"
            onClicked: root.addRequested()
        }
    }
}
