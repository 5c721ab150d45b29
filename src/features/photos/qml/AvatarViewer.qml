import QtQuick
import QtQuick.Controls
import App.Photos
import Vesk.Presentation

// An avatar full screen: the given title, a dark page and the picture fitted, zoom up to 4.
Rectangle {
    id: root
    objectName: "avatarViewer"
    required property var image
    required property string title
    signal closed()

    color: "#111111"

    // Escape leaves the page as its arrow does.
    DialogKeys {
        scope: root
        rejectButton: backButton
    }

    Item {
        id: bar
        width: parent.width
        height: 56
        AppToolButton {
            id: backButton
            objectName: "avatarViewerBack"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: "\u{2190}"
            palette.buttonText: "white"
            // The shade a hovered or focused button shows stays dark under its white text.
            palette.button: "#333333"
            onClicked: root.closed()
        }
        Label {
            anchors.left: parent.left
            anchors.leftMargin: 56
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: 18
            elide: Text.ElideRight
        }
    }

    Flickable {
        id: view
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        property real zoom: 1
        contentWidth: width * zoom
        contentHeight: height * zoom

        DecodedImage {
            objectName: "avatarViewerImage"
            image: root.image
            width: view.contentWidth
            height: view.contentHeight
        }
        WheelHandler {
            onWheel: function(event) {
                view.zoom = Math.max(1, Math.min(4, view.zoom * (event.angleDelta.y > 0 ? 1.1 : 1 / 1.1)))
            }
        }
        PinchHandler {
            target: null
            onActiveScaleChanged: view.zoom = Math.max(1, Math.min(4, activeScale))
        }
    }
}
