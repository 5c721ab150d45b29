import QtQuick
import QtQuick.Controls
import App.Photos
import Vesk.Presentation

// What opens over the chat screen: the timer dialog, the link confirmation, the safety-code
// dialog with its scanner, the avatar viewer, the photo viewer with its save dialog, the alert
// deletion and the message actions menu. `open` tells the screen that something covers it.
Item {
    id: root
    required property var screenModel
    property var actionsModel: null
    property bool safetyOpen: false
    readonly property bool open: timerDialog.visible || linkDialog.visible || safetyOpen
        || alertDialog.visible
        || scanner.visible || avatarLoader.active || photoPage.visible
        || (actionsMenu.item !== null && actionsMenu.item.opened === true)

    function chooseTimer() {
        timerDialog.options = screenModel.timerOptions()
        timerDialog.open()
    }
    function askLink(link) { linkDialog.ask(link) }
    function askDeleteAlert(id) { alertDialog.ask(id) }
    function showSafetyCode() {
        const code = screenModel.safetyCode()
        if (!code)
            return
        const dialog = safetyComponent.createObject(root, { code: code })
        root.safetyOpen = true
        code.scanRequested.connect(() => scanner.start(code))
        dialog.closed.connect(() => {
            root.safetyOpen = false
            dialog.destroy()
        })
        dialog.open()
    }
    // The viewer opens once the avatar is decoded, off the window's thread.
    function showAvatar() {
        if (screenModel.avatarViewable)
            screenModel.openAvatar()
    }
    Connections {
        target: root.screenModel
        // Pages built for tests stand a plain object in for the model.
        ignoreUnknownSignals: true
        function onAvatarOpened(image) { avatarLoader.picture = image; avatarLoader.active = true }
    }
    // The viewer is made at once: it lives on if the bubble's thumbnail goes meanwhile.
    function showPhoto(id, thumbnail) {
        if (photoPage.viewer !== null)
            return
        photoPage.messageId = id
        photoPage.viewer = thumbnail.makeViewer()
        photoPage.open()
    }
    function photosGone(ids) {
        if (photoPage.viewer !== null && ids.indexOf(photoPage.messageId) >= 0)
            photoPage.viewer.remove()
    }
    function showActions(id, position, hasPosition) {
        if (actionsMenu.item)
            actionsMenu.item.openFor(id, position, hasPosition)
    }

    // The actions' menu with the forward and deletion dialogs it holds.
    ChatCompanion {
        id: actionsMenu
        objectName: "chatActionsSlot"
        anchors.fill: parent
        file: "MessageActionsMenu.qml"
        model: root.actionsModel
    }
    TimerDialog {
        id: timerDialog
        onChosen: seconds => root.screenModel.chooseTimer(seconds)
    }
    OpenLinkDialog {
        id: linkDialog
        onConfirmed: link => root.screenModel.openLink(link)
    }
    DeleteAlertDialog {
        id: alertDialog
        onConfirmed: id => root.screenModel.deleteAlert(id)
    }
    Component {
        id: safetyComponent
        SafetyCodeDialog {}
    }
    // Above the safety-code dialog: the camera page that reads the peer's QR code.
    Popup {
        id: scanner
        objectName: "safetyScannerPopup"
        property var code: null
        function start(c) { code = c; open() }
        parent: Overlay.overlay
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        padding: 0
        closePolicy: Popup.NoAutoClose
        contentItem: Loader {
            active: scanner.visible
            sourceComponent: QrScannerScreen {
                id: page
                titleText: "QR собеседника"
                onAnswered: text => { scanner.code.scanFinished(text); scanner.close() }
                // Left without a code where the camera failed: the dialog offers the digits.
                onAbandoned: {
                    if (page.cameraFailed)
                        scanner.code.scanFailed()
                    else
                        scanner.code.scanFinished("")
                    scanner.close()
                }
            }
        }
    }
    // Saving a photo from the viewer or the message menu asks here where to.
    PhotoSaveDialog {}
    Popup {
        id: photoPage
        objectName: "photoViewerPage"
        property string messageId: ""
        property var viewer: null
        parent: Overlay.overlay
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        padding: 0
        // Escape reaches a popup only while it holds the keyboard.
        focus: true
        closePolicy: Popup.CloseOnEscape
        contentItem: Loader {
            active: photoPage.viewer !== null
            sourceComponent: PhotoViewer {
                viewer: photoPage.viewer
                onClosed: photoPage.close()
            }
        }
        function release() {
            const viewer = photoPage.viewer
            photoPage.viewer = null
            if (viewer)
                viewer.destroy()
        }
        onClosed: release()
        // The screen going with the viewer open takes the decrypted photo with it.
        Component.onDestruction: release()
    }
    Loader {
        id: avatarLoader
        anchors.fill: parent
        active: false
        z: 50
        property var picture
        sourceComponent: AvatarViewer {
            image: avatarLoader.picture
            title: root.screenModel.title
            onClosed: { avatarLoader.active = false; avatarLoader.picture = undefined }
        }
    }
}
