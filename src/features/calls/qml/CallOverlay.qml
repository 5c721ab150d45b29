import QtQuick
import App.Calls

// The layer of the root view that holds the one-to-one call screen over everything below it
// (the home, the PIN gate and the lock curtain) while a call exists. The screen's own flags start
// anew each time it shows.
Item {
    id: root
    objectName: "callOverlay"
    required property CallScreenModel screenModel
    property int hideDelay: 4000
    // The group call's invite panel, shown over the call while the user adds someone; it closes
    // by setting the model's `adding` false. None: the call cannot grow here.
    property Component invitePanel: null
    visible: root.screenModel.shown

    // Nothing below takes input while the call is shown.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
    }
    Loader {
        anchors.fill: parent
        active: root.screenModel.shown
        sourceComponent: CallScreen {
            screenModel: root.screenModel
            hideDelay: root.hideDelay
            invitePanel: root.invitePanel
        }
    }
}
