import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A floating message at the bottom of its parent for a few seconds: what an operation wants the
// user to know, shown unchanged. A new message replaces the one on screen.
Rectangle {
    id: root
    property int duration: 4000
    readonly property string shownText: label.text

    function show(message) {
        label.text = message
        root.visible = true
        hideTimer.restart()
    }

    visible: false
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 24
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width : 480) - 32)
    height: label.implicitHeight + 24
    radius: 8
    color: Theme.dark ? "#DEE4DF" : "#2C322E"
    z: 100

    Label {
        id: label
        objectName: "noticeText"
        textFormat: Text.PlainText
        anchors.fill: parent
        anchors.margins: 12
        color: Theme.dark ? "#171D1A" : "#EFF5F0"
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
    Timer {
        id: hideTimer
        interval: root.duration
        onTriggered: root.visible = false
    }
}
