import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls
import App.Photos

// One participant of the group call: the picture, or the avatar when there is none, with the
// name and, for the others, the state of their connection. A new stream gets a new view.
Rectangle {
    id: root
    required property string modelData
    required property QtObject overlayModel
    property QtObject avatarImages: null
    readonly property var tile: {
        root.overlayModel.revision
        return root.overlayModel.tile(root.modelData)
    }
    readonly property string videoKey: root.tile.showVideo ? root.tile.videoKey : ""

    objectName: "groupCallTile-" + root.modelData
    radius: 12
    color: Theme.surfaceVariant
    clip: true

    // A new stream while one is shown gets a new view.
    property string shownKey: ""
    onVideoKeyChanged: {
        if (root.shownKey !== "" && root.videoKey !== "" && video.item) {
            video.sourceComponent = null
            video.sourceComponent = videoComponent
        }
        root.shownKey = root.videoKey
    }

    Loader {
        id: video
        anchors.fill: parent
        active: root.videoKey !== ""
        sourceComponent: videoComponent
    }
    Component {
        id: videoComponent
        CallVideoTile {
            objectName: "groupCallVideo"
            radius: root.radius
            stream: root.tile.stream || null
            mirror: root.tile.mirror === true
        }
    }

    UserAvatar {
        objectName: "groupCallAvatar"
        visible: !video.active
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(0, (labels.y - height) / 2)
        size: Math.max(1, Math.min(96, root.width - 16, labels.y - 8))
        userId: root.modelData
        nickname: root.tile.nickname || ""
        displayName: root.tile.displayName || ""
        avatarId: root.tile.avatarId || ""
        images: root.avatarImages
    }

    // Over a picture the texts sit on a shade of their own.
    Rectangle {
        anchors.fill: labels
        anchors.margins: -6
        visible: video.active
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.5)
    }
    ColumnLayout {
        id: labels
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 10
        spacing: 0
        Label {
            objectName: "groupCallTileName"
            Layout.fillWidth: true
            text: root.tile.name || ""
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.bodyLarge
            font.weight: Font.DemiBold
            color: video.active ? "white" : Theme.textOnSurface
        }
        Label {
            objectName: "groupCallTileStatus"
            Layout.fillWidth: true
            visible: text.length > 0
            text: root.tile.status || ""
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.labelSize
            color: video.active ? "white" : Theme.textOnSurfaceVariant
        }
    }
}
