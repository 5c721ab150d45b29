import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Root
import App.Accounts
import App.Settings
import App.History
import App.Pin
import App.Contacts
import App.Users
import App.ContactRequests
import App.ServiceChat
import App.Photos
import App.Chats
import App.Calls
import App.Emergency
import App.Devices
import Vesk.Presentation

// The one application frame: the navigator with the home chosen from the account state and the
// pages pushed over it, and above it the PIN gate, the busy veil, the call guard, the lock
// curtain and the call overlays. Later areas plug their homes, pages and layers into the
// component slots; an empty slot shows nothing.
Pane {
    id: root
    objectName: "zemaroApp"
    required property RootController controller
    readonly property RootViewModel rootModel: root.controller.rootModel

    // The signed-in home, inside the history gate and the chat inbox scope.
    property Component homeScreen: contactsHome
    // A chat as a page of its own, made with its `peer` ({id, title, nickname, displayName,
    // avatarId}); none: chats do not open.
    property Component chatPage: chatPageComponent
    // Pages of other areas that pages here ask for by name ("profile", "devices", ...).
    property var pages: ({})
    // The account's avatar pictures for the pages over the home, which the home holds.
    property QtObject avatarImages: null
    // Layers.
    property Component pinGate: pinGateComponent
    property Component callLockScreenGuard: callLockScreenGuardComponent
    property Component callOverlay: callOverlayComponent
    property Component groupCallOverlay: groupCallOverlayComponent

    padding: 0
    font.pixelSize: Theme.bodyMedium
    palette.window: Theme.background
    palette.windowText: Theme.textOnSurface
    palette.base: Theme.surface
    palette.alternateBase: Theme.surfaceVariant
    palette.text: Theme.textOnSurface
    palette.button: Theme.surfaceVariant
    palette.buttonText: Theme.textOnSurface
    palette.highlight: Theme.primary
    palette.highlightedText: Theme.textOnPrimary
    palette.placeholderText: Theme.textOnSurfaceVariant
    palette.mid: Theme.outline
    palette.dark: Theme.outline
    palette.light: Theme.surface
    palette.midlight: Theme.surfaceVariant
    background: Rectangle { color: Theme.background }

    Binding { target: Theme; property: "dark"; value: root.rootModel.dark }
    Binding { target: Theme; property: "textScale"; value: root.rootModel.textScale }

    // A new home (registered, logged out, log-out failed) closes every page above it.
    readonly property int home: root.rootModel.home
    onHomeChanged: navigator.pop(null)

    Connections {
        target: root.rootModel
        function onPageRequested(page) { root.openPage(page) }
    }

    function openPage(page) {
        if (pinEntries.item && pinEntries.item.open(page))
            return
        if (page === "licences") {
            navigator.push(licencePage)
            return
        }
        if (page === "callVideo") {
            callVideoDialog.createObject(root).open()
            return
        }
        if (page === "panicPin" && pinEntries.item) {
            navigator.push(panicPinPage)
            return
        }
        if (root.pages[page] !== undefined)
            navigator.push(root.pages[page])
    }

    function openSettings() {
        navigator.push(settingsPage)
    }

    // While a call is shown nothing beneath it takes a click, a key or the focus: a chat that
    // focuses its field by itself would otherwise take the keys meant for the call, and a page's
    // Escape and Enter the keys of the group call's ended screen.
    readonly property bool callShown: (callLayer.item !== null && callLayer.item.visible)
        || (groupCallLayer.item !== null && groupCallLayer.item.covers)
    KeyboardReturn {
        covered: root.callShown
        layers: [callLayer, groupCallLayer]
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        enabled: !root.callShown
        initialItem: homeLoader
    }

    // The home inside the call permission prompt, which may open its dialog once while the root
    // allows it (loaded, not busy, no log-out, no curtain, not locked) and nothing covers it.
    Component {
        id: homeLoader
        CallPermissionsStartupPrompt {
            id: prompt
            promptModel: root.controller.callPermissionsPromptModel(prompt)
            promptEnabled: root.rootModel.callPermissionPrompt
            covered: navigator.depth > 1 || root.overlayShown()
            onDialogRequested: root.showCallPermissionsDialog()
            child: homeChoice
        }
    }

    Component {
        id: homeChoice
        Loader {
            objectName: "home"
            sourceComponent: {
                switch (root.rootModel.home) {
                case RootViewModel.Loading:
                    return loading
                case RootViewModel.StorageError:
                    return storageError
                case RootViewModel.LogoutRecovery:
                    return logoutRecovery
                case RootViewModel.Registration:
                    return registration
                default:
                    // Nothing of the account is built while its PIN gate holds it locked; after
                    // an unlock the application starts again from its home.
                    return root.rootModel.locked && root.pinGate !== null ? null : signedInHome
                }
            }
        }
    }

    // The PIN dialogs of the settings, made again for each account.
    Loader {
        id: pinEntries
        objectName: "pinEntries"
        readonly property string accountId: root.rootModel ? root.rootModel.pinGateAccountId : ""
        active: false
        onAccountIdChanged: {
            active = false
            active = accountId.length > 0
        }
        Component.onCompleted: active = accountId.length > 0
        sourceComponent: PinDialogs {
            settingsModel: root.controller ? root.controller.pinSettingsModel(this) : null
        }
    }

    Loader {
        objectName: "pinGateLayer"
        anchors.fill: parent
        enabled: !root.callShown
        // Keyed by the account: another account gets a fresh gate.
        active: root.rootModel.pinGateAccountId.length > 0 && root.pinGate !== null
        sourceComponent: root.pinGate
    }

    Rectangle {
        objectName: "busyVeil"
        anchors.fill: parent
        visible: root.rootModel.busyVeil
        color: Qt.rgba(0, 0, 0, 0.4)
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: root.callLockScreenGuard
    }

    Rectangle {
        objectName: "lockCurtain"
        anchors.fill: parent
        visible: root.rootModel.curtain
        color: Theme.background
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
        ColumnLayout {
            anchors.centerIn: parent
            spacing: 16
            IconTile { Layout.alignment: Qt.AlignHCenter; icon: "lock" }
            Label {
                color: Theme.textOnSurface
                objectName: "lockCurtainText"
                text: "Приложение заблокировано"
                font.pixelSize: Theme.titleMedium
            }
        }
    }

    Loader { id: callLayer; anchors.fill: parent; sourceComponent: root.callOverlay }
    Loader { id: groupCallLayer; anchors.fill: parent; sourceComponent: root.groupCallOverlay }

    Component {
        id: callLockScreenGuardComponent
        CallLockScreenGuard {
            id: guard
            locked: root.rootModel.locked
            guardModel: root.controller.callLockScreenGuardModel(guard)
        }
    }

    Component {
        id: callOverlayComponent
        CallOverlay {
            id: overlay
            screenModel: root.controller.callScreenModel(overlay)
            invitePanel: Component {
                GroupCallInvitePanel {
                    id: personalInvite
                    inviteModel: root.controller.groupCallInviteModel(personalInvite)
                    avatarImages: root.avatarImages
                    onClosed: overlay.screenModel.adding = false
                }
            }
        }
    }

    Component {
        id: groupCallOverlayComponent
        GroupCallOverlay {
            id: groupOverlay
            overlayModel: root.controller.groupCallOverlayModel(groupOverlay)
            avatarImages: root.avatarImages
        }
    }

    // The picker belongs to the home that opened it and goes with it.
    Component {
        id: groupCallPickerComponent
        GroupCallPicker {
            id: picker
            pickerModel: root.controller.groupCallPickerModel(picker)
            avatarImages: root.avatarImages
            onClosed: picker.destroy()
        }
    }

    Component {
        id: pinGateComponent
        PinGate {
            id: gate
            gateModel: root.controller.pinGateModel(gate)
            logoutControl: Component {
                LogoutButton { buttonModel: root.controller.pinGateLogoutModel(this) }
            }
        }
    }

    // The signed-in home opens only once the account's history key is open.
    Component {
        id: signedInHome
        HistoryGate {
            id: historyGate
            gateModel: root.controller.historyGateModel(historyGate)
            child: inboxScopedHome
        }
    }

    // While the home is there the account's chat work runs and notification taps open pages.
    Component {
        id: inboxScopedHome
        Item {
            id: scoped
            objectName: "chatInboxScope"
            readonly property ChatInboxScope scope: root.controller.chatInboxScope(scoped)
            Connections {
                target: scoped.scope
                function onServiceChatRequested() { navigator.push(serviceChatPage) }
                function onDevicesRequested() { root.openPage("devices") }
                function onRequestsRequested(requestId) { root.openRequests(requestId) }
                function onChatRequested(peer) { root.openChat(peer) }
            }
            Loader {
                objectName: "chatInboxScopeChild"
                anchors.fill: parent
                sourceComponent: root.homeScreen
            }
        }
    }

    Component {
        id: callPermissionsDialog
        CallPermissionsDialog {
            id: permissionsDialog
            dialogModel: root.controller.callPermissionsDialogModel(permissionsDialog)
        }
    }

    function showCallPermissionsDialog() {
        callPermissionsDialog.createObject(root).open()
    }

    function showGroupCallPicker(opener) {
        groupCallPickerComponent.createObject(opener).open()
    }

    // A contact or user record of the home, user search or a notification: the chat's peer.
    function chatPeer(person) {
        return {
            id: person.id,
            title: person.title,
            nickname: person.nickname,
            displayName: person.displayName || "",
            avatarId: person.avatarId || ""
        }
    }

    function openChat(person) {
        if (root.chatPage && person && person.id)
            navigator.push(root.chatPage, { peer: root.chatPeer(person) })
    }

    Component {
        id: loading
        Item {
            BusyIndicator { objectName: "loadingIndicator"; anchors.centerIn: parent; running: true }
        }
    }

    Component {
        id: storageError
        StorageErrorPage { rootModel: root.rootModel }
    }

    Component {
        id: registration
        RegistrationScreen { screenModel: root.controller.registrationModel(this) }
    }

    Component {
        id: logoutRecovery
        LogoutRecoveryScreen { buttonModel: root.controller.logoutRecoveryModel(this) }
    }

    // Pages of the contacts road closed: the pages below refresh what they show.
    signal userSearchClosed()
    signal requestsClosed()
    signal profileClosed()

    Component {
        id: contactsHome
        ContactsScreen {
            id: home
            screenModel: root.controller.contactsModel(home)
            // The own profile for the profile button; read again when the profile page closes.
            readonly property ProfileScreenModel ownProfile: root.controller.profileModel(home)
            profile: ownProfile.phase === "loaded" ? {
                userId: ownProfile.userId, nickname: ownProfile.nickname,
                displayName: ownProfile.displayName, avatarId: ownProfile.avatarId,
                images: ownProfile.images
            } : null
            avatarImages: ownProfile.images
            Binding { target: root; property: "avatarImages"; value: home.ownProfile.images }
            callPermissionsNotice: Component {
                CallPermissionsNotice {
                    id: homeNotice
                    noticeModel: root.controller.callPermissionsNoticeModel(homeNotice, false)
                    onDialogRequested: root.showCallPermissionsDialog()
                }
            }
            // After the resize: the navigator is still sizing its pages, the popped one too.
            onWideChanged: Qt.callLater(wide ? root.moveConversationIntoPane
                                             : root.moveConversationOutOfPane, home)
            onSettingsRequested: root.openSettings()
            onProfileRequested: root.openPage("profile")
            onRequestsRequested: root.openRequests("")
            onUserSearchRequested: navigator.push(userSearchPage)
            onSendRequestRequested: peer => root.openSendDialog(peer, null)
            onServiceChatRequested: navigator.push(serviceChatPage)
            onGroupCallRequested: root.showGroupCallPicker(home)
            onChatRequested: contact => root.openChat(contact)
            // Made once per chosen contact (the pane is keyed by it): a reload of the list
            // does not make the screen again.
            chatPane: Component {
                Item {
                    id: paneHolder
                    property var chat: null
                    // Looked up afresh: the pane is remade while the list's change is still being
                    // handled, before `selectedContact` follows the new selection. A list that is
                    // being reloaded has no contact yet: the next change of the list makes it.
                    function make() {
                        if (paneHolder.chat)
                            return
                        const contact = home.screenModel.contact(home.screenModel.selectedId)
                        if (contact.id)
                            paneHolder.chat = paneChatComponent.createObject(paneHolder,
                                { peer: root.chatPeer(contact) })
                    }
                    Component.onCompleted: make()
                    Connections {
                        target: home.screenModel
                        function onChanged() { paneHolder.make() }
                    }
                }
            }
            serviceChatPane: Component {
                ServiceChatScreen {
                    id: embeddedServiceChat
                    embedded: true
                    screenModel: root.controller.serviceChatModel(embeddedServiceChat)
                    routeOnTop: navigator.depth === 1
                    onOpenDevices: root.openPage("devices")
                }
            }
            Connections {
                target: home.screenModel
                function onChanged() { home.retryConversationMove() }
            }
            Connections {
                target: root.Overlay.overlay
                enabled: root.conversationMoveWaits
                function onVisibleChildrenChanged() { home.retryConversationMove() }
            }
            function retryConversationMove() {
                if (!root.conversationMoveWaits || home.screenModel.loading || root.overlayShown())
                    return
                root.conversationMoveWaits = false
                Qt.callLater(home.wide ? root.moveConversationIntoPane
                                       : root.moveConversationOutOfPane, home)
            }
            Connections {
                target: root
                function onUserSearchClosed() { home.screenModel.reloadContacts() }
                function onProfileClosed() { home.ownProfile.retry() }
            }
        }
    }

    // A conversation opened as a page over the narrow home moves into the pane once the window
    // is wide enough for one: the wide home shows the list beside it. One opened deeper (from
    // search) or of someone not in the list stays a page.
    function moveConversationIntoPane(home) {
        const page = navigator.depth === 2 ? navigator.currentItem : null
        if (!home.wide || !page || page.paneKey === undefined)
            return
        if (root.overlayShown()) {
            root.conversationMoveWaits = true
            return
        }
        if (page.paneKey === "service") {
            home.screenModel.selectService()
        } else if (home.screenModel.contact(page.paneKey).id) {
            home.screenModel.select(page.paneKey)
        } else {
            root.conversationMoveWaits = home.screenModel.loading
            return
        }
        navigator.pop(null, StackView.Immediate)
    }

    // A move between page and pane that found the contact list being reloaded (as it is when
    // messages and requests come), and so no contact to look up, or something open over the
    // page: made once the list is back and the window is clear.
    property bool conversationMoveWaits: false

    // Something open over the window (the photo compose page, a dialog, a menu), or still
    // closing, belongs to the page below it: moving that page would throw it away. The shared
    // tool tip only follows the pointer.
    function overlayShown() {
        const overlay = root.Overlay.overlay
        if (!overlay)
            return false
        const tip = root.ToolTip.toolTip.contentItem ? root.ToolTip.toolTip.contentItem.parent
                                                     : null
        for (let i = 0; i < overlay.children.length; ++i) {
            const shown = overlay.children[i]
            if (shown.visible && shown !== tip)
                return true
        }
        return false
    }

    // And back: the conversation in the pane stays open as a page when the window narrows,
    // instead of leaving the reader on the list.
    function moveConversationOutOfPane(home) {
        if (home.wide || navigator.depth !== 1)
            return
        const contact = home.screenModel.contact(home.screenModel.selectedId)
        if (home.screenModel.serviceSelected)
            navigator.push(serviceChatPage, {}, StackView.Immediate)
        else if (contact.id && root.chatPage)
            navigator.push(root.chatPage, { peer: root.chatPeer(contact) }, StackView.Immediate)
        else if (home.screenModel.selectedId.length > 0)
            root.conversationMoveWaits = home.screenModel.loading
    }

    // Opened from the home and from user search without a request, from a notification with
    // one.
    function openRequests(requestId) {
        if (root.controller.requestsAvailable())
            navigator.push(requestsPage, { requestId: requestId })
    }

    // The dialog closes itself; `after` runs then (user search searches again).
    function openSendDialog(peer, after) {
        if (!root.controller.requestsAvailable())
            return
        const dialog = sendDialog.createObject(root, { peer: peer })
        dialog.closed.connect(() => {
            if (after)
                after()
            dialog.destroy()
        })
        dialog.open()
    }

    Component {
        id: paneChatComponent
        ChatScreen {
            id: paneChat
            required property var peer
            anchors.fill: parent
            embedded: true
            screenModel: root.controller.chatScreenModel(paneChat, peer)
            routeOnTop: navigator.depth === 1
        }
    }

    Component {
        id: chatPageComponent
        ChatScreen {
            id: chatPage
            required property var peer
            // What the wide home's pane selects to show this conversation.
            readonly property string paneKey: peer.id
            embedded: false
            screenModel: root.controller.chatScreenModel(chatPage, peer)
            routeOnTop: chatPage.StackView.status === StackView.Active
            onBack: navigator.pop()
        }
    }

    Component {
        id: serviceChatPage
        ServiceChatScreen {
            id: serviceChat
            readonly property string paneKey: "service"
            screenModel: root.controller.serviceChatModel(serviceChat)
            routeOnTop: serviceChat.StackView.status === StackView.Active
            onBack: navigator.pop()
            onOpenDevices: root.openPage("devices")
        }
    }

    Component {
        id: userSearchPage
        UserSearchScreen {
            id: search
            screenModel: root.controller.userSearchModel(search)
            avatarImages: root.avatarImages
            StackView.onRemoved: root.userSearchClosed()
            onBack: navigator.pop()
            onRequestsRequested: root.openRequests("")
            onChatRequested: user => root.openChat(user)
            onSendRequestRequested: user => root.openSendDialog(user, search.searchAgain)
            Connections {
                target: root
                function onRequestsClosed() { search.searchAgain() }
            }
        }
    }

    Component {
        id: requestsPage
        ContactRequestsScreen {
            id: requests
            required property string requestId
            screenModel: root.controller.requestsModel(requests, requestId)
            avatarImages: root.avatarImages
            // The inbox mark follows the screen's place on top of the pages.
            property bool covered: false
            StackView.onActivated: root.controller.setRequestsOnTop(true, covered)
            StackView.onDeactivated: {
                covered = true
                root.controller.setRequestsOnTop(false, false)
            }
            StackView.onRemoved: {
                root.controller.setRequestsOnTop(false, false)
                root.requestsClosed()
            }
            onBack: navigator.pop()
        }
    }

    Component {
        id: sendDialog
        SendRequestDialog {
            id: dialog
            required property var peer
            dialogModel: root.controller.sendRequestModel(dialog, peer)
        }
    }

    Component {
        id: panicPinPage
        PanicPinSettingsPage {
            settingsModel: pinEntries.item.settingsModel
            onBackRequested: navigator.pop()
            onRecipientsRequested: root.openPage("emergencySettings")
        }
    }

    // The settings page's profile row opens the own profile; its calls rows the microphone test
    // as a page and the camera test as a dialog.
    QtObject {
        Component.onCompleted: {
            root.pages.profile = profilePage
            root.pages.callAudio = callAudioPage
            root.pages.emergencySettings = emergencySettingsPage
            root.pages.devices = devicesPage
            root.pages.existingDeviceLink = existingDeviceLinkPage
            root.pages.newDeviceLink = newDeviceLinkPage
            root.pages.newDeviceSession = newDeviceSessionPage
        }
    }
    Component {
        id: emergencySettingsPage
        EmergencySettingsScreen {
            id: emergencyScreen
            screenModel: root.controller.emergencySettingsModel(emergencyScreen)
            avatarImages: root.avatarImages
            onBackRequested: navigator.pop()
            // A lock or an account switch: this page and what lies above it go.
            Connections {
                target: emergencyScreen.screenModel
                function onLeaveRequested() {
                    Qt.callLater(() => {
                        const index = emergencyScreen.StackView.index
                        if (index > 0)
                            navigator.pop(navigator.get(index - 1))
                    })
                }
            }
        }
    }
    // A revocation of this device logs out, which pops every page: the page only leaves if it
    // is still on top.
    Component {
        id: devicesPage
        DevicesScreen {
            id: devicesScreen
            screenModel: root.controller.devicesModel(devicesScreen)
            onBack: if (navigator.currentItem === devicesScreen) navigator.pop()
            onLinkRequested: root.openPage("existingDeviceLink")
        }
    }
    Component {
        id: existingDeviceLinkPage
        ExistingDeviceLinkScreen {
            id: existingLink
            screenModel: root.controller.existingDeviceLinkModel(existingLink)
            onBack: if (navigator.currentItem === existingLink) navigator.pop()
            Connections {
                target: existingLink.screenModel
                function onFinished() { existingLink.back() }
            }
        }
    }
    Component {
        id: newDeviceLinkPage
        NewDeviceLinkScreen {
            id: newDeviceLink
            screenModel: root.controller.newDeviceLinkModel(newDeviceLink)
            onBack: if (navigator.currentItem === newDeviceLink) navigator.pop()
        }
    }
    // A finished link brings the account's home, which closes every page; leaving goes back to
    // the first screen.
    Component {
        id: newDeviceSessionPage
        NewDeviceSessionScreen {
            id: newDeviceSession
            screenModel: root.controller.newDeviceSessionModel(newDeviceSession)
            onClosed: if (navigator.currentItem === newDeviceSession) navigator.pop()
        }
    }
    Component {
        id: callAudioPage
        CallAudioScreen {
            id: audioScreen
            screenModel: root.controller.callAudioModel(audioScreen)
            onBackRequested: navigator.pop()
        }
    }
    Component {
        id: callVideoDialog
        Popup {
            id: videoDialog
            objectName: "callVideoDialog"
            parent: Overlay.overlay
            anchors.centerIn: parent
            width: Math.min(440, parent ? parent.width - 32 : 440)
            height: Math.min(560, parent ? parent.height - 32 : 560)
            modal: true
            padding: 0
            background: null
            onClosed: videoDialog.destroy()
            CallVideoScreen {
                anchors.fill: parent
                dialog: true
                screenModel: root.controller.callVideoModel(this)
                onCloseRequested: videoDialog.close()
            }
        }
    }
    Component {
        id: profilePage
        ProfileScreen {
            screenModel: root.controller.profileModel(this)
            accountBusy: root.rootModel.busyVeil
            StackView.onRemoved: root.profileClosed()
            onBack: navigator.pop()
        }
    }

    Component {
        id: licencePage
        LicencePage {
            pageModel: root.controller.licencePageModel(this)
            onBackRequested: navigator.pop()
        }
    }

    Component {
        id: settingsPage
        SettingsScreen {
            id: settings
            screenModel: root.controller.settingsModel(this)
            onBackRequested: navigator.pop()
            photoCacheEntry: Component {
                PhotoCacheTile { tile: root.controller.photoCacheTileModel(this) }
            }
            callPermissionsEntry: Component {
                CallPermissionsNotice {
                    id: settingsNotice
                    noticeModel: root.controller.callPermissionsNoticeModel(settingsNotice, true)
                    onDialogRequested: root.showCallPermissionsDialog()
                }
            }
            // The own profile for the first row; read again when the profile page closes.
            readonly property ProfileScreenModel ownProfile: root.controller.profileModel(settings)
            profile: ownProfile.phase === "loaded" ? {
                userId: ownProfile.userId, nickname: ownProfile.nickname,
                displayName: ownProfile.displayName, avatarId: ownProfile.avatarId
            } : null
            profileAvatar: Component {
                UserAvatar {
                    objectName: "settingsProfileAvatar"
                    userId: settings.profile ? settings.profile.userId : ""
                    nickname: settings.profile ? settings.profile.nickname : ""
                    displayName: settings.profile ? settings.profile.displayName : ""
                    avatarId: settings.profile ? settings.profile.avatarId : ""
                    images: settings.ownProfile.images
                    size: 56
                }
            }
            Connections {
                target: root
                function onProfileClosed() { settings.ownProfile.retry() }
            }
        }
    }
}
