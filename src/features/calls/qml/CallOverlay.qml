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
        }
    }
}
