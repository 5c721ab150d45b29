import QtQuick
import QtQuick.Controls
import App.Calls

// One video stream on black, whole inside the tile, mirrored on request: a spinner until its
// first frame, a text when the stream cannot be shown.
Rectangle {
    id: root
    property QtObject stream: null
    property bool mirror: false
    color: "black"
    clip: true

    CallVideoView {
        id: view
        objectName: "callVideoView"
        anchors.fill: parent
        stream: root.stream
        mirror: root.mirror
    }
    BusyIndicator {
        anchors.centerIn: parent
        running: view.status === "ready" && !view.hasFrame
        visible: running
    }
    Label {
        objectName: "callVideoFailed"
        anchors.centerIn: parent
        width: parent.width - 16
        visible: view.status === "failed"
        text: "Не удалось показать видео."
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
}
