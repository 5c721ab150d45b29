import QtQuick
import App.Calls

// The group call layer, topmost over the whole window: the ringing banner while the account is
// locked, otherwise the call or the invite panel over everything below. The call view stays
// under the panel, so its pictures and controls keep their state; a new call gets a new view.
Item {
    id: root
    objectName: "groupCallOverlay"
    required property GroupCallOverlayModel overlayModel
    property QtObject avatarImages: null
    // The controls' auto-hide delay; tests shorten it.
    property int hideDelay: 4000
    readonly property string view: root.overlayModel.view
    readonly property string groupKey: root.overlayModel.groupId

    // Another call while one is shown: its view starts anew.
    property string shownKey: ""
    onGroupKeyChanged: {
        if (root.shownKey !== "" && root.groupKey !== "" && callView.item) {
            callView.sourceComponent = null
            callView.sourceComponent = callComponent
        }
        root.shownKey = root.groupKey
    }

    // The call or the panel takes the window; the banner leaves it usable for the PIN.
    readonly property bool covers: root.view === "call" || root.view === "invite"

    // Nothing below takes input while the call or the panel is shown.
    MouseArea {
        anchors.fill: parent
        visible: root.covers
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
    }
    Loader {
        id: callView
        anchors.fill: parent
        active: root.view === "call" || root.view === "invite"
        visible: root.view === "call"
        sourceComponent: callComponent
    }
    Component {
        id: callComponent
        GroupCallView {
            overlayModel: root.overlayModel
            avatarImages: root.avatarImages
            hideDelay: root.hideDelay
        }
    }
    Loader {
        anchors.fill: parent
        active: root.view === "invite"
        sourceComponent: GroupCallInvitePanel {
            inviteModel: root.overlayModel.inviteModel
            avatarImages: root.avatarImages
            onClosed: root.overlayModel.closeInvitePanel()
        }
    }
    GroupCallBanner {
        visible: root.view === "banner"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 8
        onDeclined: root.overlayModel.leave()
    }
}
