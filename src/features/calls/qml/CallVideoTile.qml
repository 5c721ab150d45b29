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
    // The tile's own border lies beneath the picture; a dark picture on a dark screen would
    // lose its edge, so the border is drawn again above it.
    Rectangle {
        anchors.fill: parent
        visible: root.border.width > 0
        color: "transparent"
        radius: root.radius
        border.width: root.border.width
        border.color: root.border.color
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
