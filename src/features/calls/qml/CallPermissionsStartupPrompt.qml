import QtQuick
import App.Calls

// Wraps the home and, once after start-up, asks for the permissions dialog when incoming calls
// need attention: only while the home of the open account is shown, nothing covers it and the
// application is in front. It tries after every frame that might change that. A focus scope: the
// navigator focuses it when the home comes back to the top, and the field of the home that had
// the keyboard (the search, the pane's composer) keeps it.
FocusScope {
    id: root
    objectName: "callPermissionsStartupPrompt"
    required property CallPermissionsPromptModel promptModel
    // The home, shown unchanged.
    property Component child
    // The home of the active account with its open PIN session is shown.
    property bool promptEnabled: false
    // A page or a dialog lies over the home.
    property bool covered: false

    signal dialogRequested()

    Loader {
        objectName: "callPermissionsStartupPromptChild"
        anchors.fill: parent
        sourceComponent: root.child
    }

    function attempt() {
        const front = Qt.application.state === Qt.ApplicationActive
        if (root.promptModel.attempt(root.promptEnabled, !root.covered, front))
            root.dialogRequested()
    }

    Connections {
        target: root.promptModel
        function onChanged() { Qt.callLater(root.attempt) }
    }
    Connections {
        target: Qt.application
        function onStateChanged() { Qt.callLater(root.attempt) }
    }
    onCoveredChanged: Qt.callLater(root.attempt)
    onPromptEnabledChanged: Qt.callLater(root.attempt)
    Component.onCompleted: Qt.callLater(root.attempt)
}
