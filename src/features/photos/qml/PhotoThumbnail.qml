import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Vesk.Presentation
import App.Photos

// A chat photo in a bubble: its size until it is downloaded, a retry after a failure, and the
// decrypted picture once it is here. A tap opens the viewer (or selects in selection mode).
Item {
    id: root
    required property PhotoThumbnailModel thumbnail
    signal openViewer()

    implicitWidth: thumbnail.displayWidth
    implicitHeight: thumbnail.displayHeight
    width: implicitWidth
    height: implicitHeight

    Binding {
        target: root.thumbnail
        property: "pixelRatio"
        value: root.Screen.devicePixelRatio > 0 ? root.Screen.devicePixelRatio : 1
    }
    Connections {
        target: root.thumbnail
        function onViewerRequested() { root.openViewer() }
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Theme.surfaceVariant
        visible: root.thumbnail.state !== "ready"

        BusyIndicator {
            anchors.centerIn: parent
            visible: root.thumbnail.state === "loading"
            running: visible
        }
        TextButton {
            objectName: "photoThumbnailAction"
            anchors.centerIn: parent
            visible: root.thumbnail.state !== "loading"
            enabled: !root.thumbnail.runtimeClosed && root.thumbnail.state !== "unavailable"
            text: root.thumbnail.state === "failed"
                ? "\u{21BB} Повторить" : "\u{2193} " + root.thumbnail.sizeLabel
            onClicked: root.thumbnail.tap()
        }
    }

    AbstractButton {
        objectName: "photoThumbnailOpen"
        anchors.fill: parent
        visible: root.thumbnail.state === "ready"
        Accessible.name: "Открыть фотографию"
        onClicked: root.thumbnail.tap()
        contentItem: Item {
            DecodedImage {
                id: picture
                anchors.fill: parent
                image: root.thumbnail.image
                radius: 8
            }
            // The picture is decoded off the window's thread meanwhile.
            BusyIndicator {
                objectName: "photoThumbnailDecoding"
                anchors.centerIn: parent
                visible: root.thumbnail.decoding && picture.sourceWidth === 0
                running: visible
            }
            Label {
                objectName: "photoThumbnailBroken"
                anchors.centerIn: parent
                visible: !root.thumbnail.decoding && picture.sourceWidth === 0
                text: "\u{26A0}"
                font.pixelSize: 28
                color: Theme.textOnSurfaceVariant
            }
        }
    }
}
