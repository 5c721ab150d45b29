import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The peer's video filling the screen, or what stands for it, and the own preview in the top
// right corner (landscape: this is a desktop).
Rectangle {
    id: root
    required property QtObject screenModel
    // Room left above the preview for the invite button.
    property real topInset: 0
    color: "black"

    CallIcon {
        objectName: "callNoMediaIcon"
        anchors.centerIn: parent
        visible: !root.screenModel.hasMedia
        name: "camera"
        crossed: true
        size: 96
        color: "#8A8A8A"
    }
    CallVideoTile {
        objectName: "callRemoteTile"
        anchors.fill: parent
        visible: root.screenModel.remoteStream !== null
        stream: root.screenModel.remoteStream
        mirror: false
        border.width: 0
    }
    Label {
        objectName: "callVideoText"
        anchors.centerIn: parent
        width: parent.width - 32
        visible: text.length > 0
        text: root.screenModel.videoText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: "white"
        font.pixelSize: Theme.bodyLarge
    }
    CallVideoTile {
        objectName: "callOwnPreview"
        visible: root.screenModel.localStream !== null
        stream: root.screenModel.localStream
        mirror: root.screenModel.mirror
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.rightMargin: 16
        anchors.topMargin: 16 + root.topInset
        width: Math.min(240, parent.width * 0.32)
        height: width * 9 / 16
        radius: 12
        border.color: Qt.rgba(1, 1, 1, 0.4)
    }
}
