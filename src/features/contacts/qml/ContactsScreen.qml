import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Contacts

// The home: contacts and conversations in one list with the service chat line. At 900 and wider
// a conversation pane stands beside the list; narrower, conversations open as pages (the host
// pushes them on the signals below).
Page {
    id: root
    objectName: "contactsScreen"
    required property ContactsScreenModel screenModel
    // The pane's conversation of `selectedContact`, and the embedded service chat.
    property Component chatPane
    property Component serviceChatPane
    property var profile: null
    // The calls area's permission reminder under the bar; none, or hidden: it takes no room.
    property Component callPermissionsNotice
    // The account's avatar pictures, which the photos area keeps; none: initials only.
    property QtObject avatarImages: null
    readonly property var selectedContact: screenModel.contact(screenModel.selectedId)
    readonly property bool wide: screenModel.wide(width)

    signal settingsRequested()
    signal profileRequested()
    signal requestsRequested()
    signal userSearchRequested()
    signal groupCallRequested()
    signal chatRequested(var contact)
    signal serviceChatRequested()
    signal sendRequestRequested(var peer)

    background: Rectangle { color: Theme.background }

    // Shown, the home gives the keyboard to its search field, unless its pane holds a chat, whose
    // composer takes it.
    function focusSearch() {
        if (root.visible && !(root.wide && (root.screenModel.selectedId.length > 0
                                            || root.screenModel.serviceSelected)))
            homeBar.focusSearch()
    }
    onVisibleChanged: if (visible) Qt.callLater(root.focusSearch)
    Component.onCompleted: Qt.callLater(root.focusSearch)

    Connections {
        target: root.screenModel
        function onNotice(text, duration) {
            notice.duration = duration > 0 ? duration : 4000
            notice.show(text)
        }
        function onSendRequestAsked(peer) { root.sendRequestRequested(peer) }
    }

    function openLine(line) {
        if (line.kind === "service") {
            if (root.wide)
                root.screenModel.selectService()
            else
                root.serviceChatRequested()
        } else if (root.wide) {
            root.screenModel.select(line.id)
        } else {
            root.forceActiveFocus()
            root.chatRequested(root.screenModel.contact(line.id))
        }
    }

    function openMenu(item, contactId) {
        const entries = root.screenModel.menuEntries(contactId)
        if (entries.length === 0)
            return
        root.forceActiveFocus()
        actionsMenu.contactId = contactId
        actionsMenu.entries = entries
        actionsMenu.popup(item, item.width - 16, item.height - 8)
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: column
            Layout.fillHeight: true
            Layout.preferredWidth: root.wide ? 380 : root.width
            Layout.fillWidth: !root.wide

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8

                HomeBar {
                    id: homeBar
                    Layout.fillWidth: true
                    query: root.screenModel.query
                    showRequestsButton: root.screenModel.requestCount === "0"
                    profile: root.profile
                    onQueryEdited: text => root.screenModel.query = text
                    onRequestsClicked: root.requestsRequested()
                    onSettingsClicked: root.settingsRequested()
                    onProfileClicked: root.profileRequested()
                }
                Loader {
                    objectName: "callPermissionsNoticeSlot"
                    Layout.fillWidth: true
                    // Hidden with its reminder, so that it adds no spacing either.
                    visible: item !== null && item.shown === true
                    sourceComponent: root.callPermissionsNotice
                }

                ItemDelegate {
                    objectName: "requestsLine"
                    Layout.fillWidth: true
                    visible: root.screenModel.requestCount !== "0"
                    background: Rectangle { radius: 12; color: Theme.primaryContainer }
                    onClicked: { root.forceActiveFocus(); root.requestsRequested() }
                    contentItem: RowLayout {
                        spacing: 12
                        Text { text: "\u{2709}"; color: Theme.textOnPrimaryContainer; font.pixelSize: Theme.titleLarge }
                        Text {
                            Layout.fillWidth: true
                            text: "Запросы в контакты"
                            color: Theme.textOnPrimaryContainer
                            font.pixelSize: Theme.bodyLarge
                            font.weight: Font.DemiBold
                        }
                        Rectangle {
                            implicitWidth: Math.max(24, countText.implicitWidth + 12)
                            implicitHeight: 24
                            radius: 12
                            color: Theme.primary
                            Text {
                                id: countText
                                objectName: "requestsCount"
                                anchors.centerIn: parent
                                text: root.screenModel.requestCount
                                color: Theme.textOnPrimary
                                font.pixelSize: Theme.labelSize
                            }
                        }
                        Text { text: "\u{203A}"; color: Theme.textOnPrimaryContainer; font.pixelSize: Theme.titleLarge }
                    }
                }

                RowLayout {
                    spacing: 8
                    Repeater {
                        model: [{ name: "chipAll", text: "Все", unread: false },
                                { name: "chipUnread", text: root.screenModel.unreadChip, unread: true }]
                        delegate: ChoiceChip {
                            required property var modelData
                            objectName: modelData.name
                            text: modelData.text
                            checked: root.screenModel.unreadOnly === modelData.unread
                            onClicked: root.screenModel.unreadOnly = modelData.unread
                        }
                    }
                }

                HomeList {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    screenModel: root.screenModel
                    wide: root.wide
                    avatarImages: root.avatarImages
                    onLineOpened: line => root.openLine(line)
                    onMenuRequested: (item, id) => root.openMenu(item, id)
                    onAddRequested: { root.forceActiveFocus(); root.userSearchRequested() }
                }
            }

            HomeActions {
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                screenModel: root.screenModel
                compactAdd: root.screenModel.compactAdd(root.width, Theme.textScale)
                onGroupCallClicked: root.groupCallRequested()
                onAddClicked: { root.forceActiveFocus(); root.userSearchRequested() }
            }
        }

        Rectangle {
            visible: root.wide
            Layout.fillHeight: true
            implicitWidth: 1
            color: Theme.outline
            opacity: 0.4
        }

        Loader {
            id: conversationPane
            objectName: "conversationPane"
            // Keyed by the conversation: choosing another one makes a fresh screen.
            readonly property string key: root.screenModel.serviceSelected ? "service"
                                                                           : root.screenModel.selectedId
            onKeyChanged: {
                active = false
                active = Qt.binding(() => root.wide)
            }
            visible: root.wide
            active: root.wide
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Without the conversation screens (not given by the host) the pane stays empty.
            sourceComponent: root.screenModel.serviceSelected && root.serviceChatPane ? root.serviceChatPane
                           : root.screenModel.selectedId.length > 0 && root.chatPane ? root.chatPane : emptyPane
        }
    }

    Component {
        id: emptyPane
        Item {
            objectName: "conversationPlaceholder"
            EmptyState {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 360)
                icon: "chat"
                title: "Выберите контакт, чтобы открыть переписку"
                message: "Ваши личные разговоры — под защитой сквозного шифрования."
            }
        }
    }

    AppMenu {
        id: actionsMenu
        objectName: "contactActionsMenu"
        property string contactId
        property var entries: []
        Instantiator {
            model: actionsMenu.entries
            delegate: MenuItem {
                required property var modelData
                objectName: "menu-" + modelData.value
                text: modelData.text
                height: 48
                onTriggered: root.screenModel.perform(actionsMenu.contactId, modelData.value)
            }
            onObjectAdded: (index, item) => actionsMenu.insertItem(index, item)
            onObjectRemoved: (index, item) => actionsMenu.removeItem(item)
        }
    }

    TransientNotice { id: notice; objectName: "homeNotice" }
}
