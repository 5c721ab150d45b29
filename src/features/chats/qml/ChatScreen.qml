import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Chats

// The conversation with one peer: the top bar (selection, search or title), the encryption
// status line, progress and error rows, the timeline and the composer. Embedded in the home's
// pane or shown as a page (with a back control that closes it).
Rectangle {
    id: root
    objectName: "chatScreen"
    required property ChatScreenModel screenModel
    property bool embedded: true
    // The route holding the screen is the top one; hosts bind it.
    property bool routeOnTop: true
    signal back()

    readonly property var chat: screenModel.chat
    readonly property var composerModel: screenModel.composerModel
    readonly property var actionsModel: screenModel.actionsModel
    readonly property bool selecting: actionsModel !== null && actionsModel.hasSelection === true
    readonly property bool searching: screenModel.search.searching
    readonly property var selection: actionsModel !== null && actionsModel.selection !== undefined
        ? actionsModel.selection : []

    color: Theme.background
    focus: true

    // A dialog over the screen counts as a page above it.
    readonly property bool inFront: routeOnTop && !dialogs.open
    onInFrontChanged: {
        screenModel.setInFront(inFront)
        root.takeKeyboard()
    }
    // The composer (the search field while searching) takes the keyboard when the chat opens,
    // comes back in front or leaves the search, so that the first message typed lands there.
    // Asked before the page is shown: the bars' states, not their visibility, decide.
    function takeKeyboard() {
        if (!root.inFront || root.selecting)
            return
        if (root.searching)
            searchBar.focusField()
        else if (composerSlot.item)
            composerSlot.item.focusInput()
    }
    // The navigator focuses the page itself when it comes to the top: the keyboard goes on.
    onActiveFocusChanged: if (activeFocus) Qt.callLater(root.takeKeyboard)
    onSelectionChanged: screenModel.setSelection(selection)
    Component.onCompleted: {
        screenModel.setInFront(inFront)
        screenModel.setSelection(selection)
        Qt.callLater(root.takeKeyboard)
    }

    // Escape: the selection first, then the search, then editing, then the reply; with none of
    // them a chat shown as a page goes back.
    Keys.onEscapePressed: event => {
        if (root.selecting)
            root.actionsModel.clearSelection()
        else if (root.searching)
            root.screenModel.search.close()
        else if (root.composerModel !== null && root.composerModel.editing)
            root.composerModel.finishEditing()
        else if (root.composerModel !== null && root.composerModel.replying)
            root.composerModel.clearReply()
        else if (!root.embedded)
            root.back()
        else
            return
        event.accepted = true
    }

    // The page keys scroll the conversation wherever the keyboard is on the screen.
    Shortcut {
        sequences: [StandardKey.MoveToPreviousPage]
        enabled: root.inFront && root.visible && root.enabled
        onActivated: timeline.page(-1)
    }
    Shortcut {
        sequences: [StandardKey.MoveToNextPage]
        enabled: root.inFront && root.visible && root.enabled
        onActivated: timeline.page(1)
    }
    // End goes to the newest message and Home to the oldest loaded, with Ctrl too; a field with
    // text keeps them for its own line, the empty composer passes them on.
    Shortcut {
        sequences: ["End", "Ctrl+End"]
        enabled: root.inFront && root.visible && root.enabled
        onActivated: timeline.edge(true)
    }
    Shortcut {
        sequences: ["Home", "Ctrl+Home"]
        enabled: root.inFront && root.visible && root.enabled
        onActivated: timeline.edge(false)
    }
    Connections {
        target: composerSlot.item
        ignoreUnknownSignals: true
        function onEdgeRequested(newest) { timeline.edge(newest) }
    }

    Connections {
        target: Qt.application
        function onStateChanged() { root.screenModel.setApplicationState(Qt.application.state) }
    }
    Connections {
        target: root.screenModel
        function onNotice(text) { snack.show(text) }
        function onRevealRow(row) { timeline.reveal(row) }
        function onInitialPosition(row) { timeline.placeFirst(row) }
        function onPhotosGone(ids) { dialogs.photosGone(ids) }
    }
    Connections {
        target: root.composerModel
        ignoreUnknownSignals: true
        function onNotice(text) { snack.show(text) }
        function onSent() { timeline.toEnd() }
        function onRefreshRequested() { root.screenModel.refresh() }
    }
    Connections {
        target: root.actionsModel
        ignoreUnknownSignals: true
        function onNotice(text) { snack.show(text) }
        function onReplyRequested(id) { if (root.composerModel) root.composerModel.startReply(id) }
        function onEditRequested(id) { if (root.composerModel) root.composerModel.startEditing(id) }
        function onRefreshRequested() { root.screenModel.refresh() }
    }
    onSearchingChanged: Qt.callLater(root.takeKeyboard)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ChatCompanion {
            objectName: "chatSelectionSlot"
            Layout.fillWidth: true
            file: "ChatSelectionBar.qml"
            model: root.actionsModel
            visible: root.selecting
        }
        ChatSearchBar {
            id: searchBar
            Layout.fillWidth: true
            visible: !root.selecting && root.searching
            search: root.screenModel.search
        }
        ChatTitleBar {
            Layout.fillWidth: true
            visible: !root.selecting && !root.searching
            screenModel: root.screenModel
            showBack: !root.embedded
            onBack: root.back()
            onSearchRequested: root.screenModel.search.open()
            onTimerRequested: dialogs.chooseTimer()
            onSafetyRequested: dialogs.showSafetyCode()
            onRefreshRequested: root.screenModel.refreshManually()
            onAvatarTapped: dialogs.showAvatar()
        }
        EncryptionStatusLine {
            Layout.fillWidth: true
            text: root.chat.statusText !== undefined ? root.chat.statusText : ""
            verified: root.chat.statusVerified === true
        }
        ProgressBar {
            objectName: "chatProgress"
            Layout.fillWidth: true
            visible: root.chat.showProgress === true
            indeterminate: true
        }
        ChatCompanion {
            objectName: "chatResumeSlot"
            Layout.fillWidth: true
            file: "ChatResumeBanner.qml"
            model: root.composerModel
            visible: root.chat.hasPaused === true
        }
        ChatErrorRow {
            Layout.fillWidth: true
            text: root.chat.error !== undefined ? root.chat.error : ""
            retryEnabled: root.chat.showProgress !== true
            onRetry: root.screenModel.refreshManually()
        }
        ChatScreenTimeline {
            id: timeline
            Layout.fillWidth: true
            Layout.fillHeight: true
            screenModel: root.screenModel
            actionsModel: root.actionsModel
            selecting: root.selecting
            onLinkTapped: url => { if (!root.selecting) dialogs.askLink(url) }
            onActionsRequested: (id, position, hasPosition) =>
                dialogs.showActions(id, position, hasPosition)
            onPhotoOpened: (id, thumbnail) => dialogs.showPhoto(id, thumbnail)
            onAlertDeleteRequested: id => dialogs.askDeleteAlert(id)
        }
        ChatCompanion {
            id: composerSlot
            objectName: "chatComposerSlot"
            Layout.fillWidth: true
            file: "ChatComposer.qml"
            model: root.composerModel
            visible: !root.searching
            onLoaded: root.takeKeyboard()
        }
    }

    ChatScreenDialogs {
        id: dialogs
        objectName: "chatDialogs"
        anchors.fill: parent
        screenModel: root.screenModel
        actionsModel: root.actionsModel
    }

    TransientNotice {
        id: snack
        objectName: "chatNotice"
    }
}
