import QtQuick
import App.Calls

// A layer of the root view, given whether the application is PIN-locked; it draws nothing here.
// Each return to the foreground hands on an answer chosen in an incoming-call notification.
Item {
    id: root
    objectName: "callLockScreenGuard"
    property bool locked: false
    required property CallLockScreenGuardModel guardModel
    visible: false

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                root.guardModel.check()
        }
    }
    Component.onCompleted: {
        if (Qt.application.state === Qt.ApplicationActive)
            root.guardModel.check()
    }
}
