import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Photos

// A chat photo full screen: zoom up to 5 and saving to a file. The page closes by itself when
// the photo's message goes or the account locks.
Rectangle {
    id: root
    objectName: "photoViewer"
    required property PhotoViewerModel viewer
    signal closed()

    color: "#111111"

    Connections {
        target: root.viewer
        function onRemoved() { root.closed() }
        function onNotice(message) { notice.show(message) }
    }

    Item {
        id: bar
        width: parent.width
        height: 56
        AppToolButton {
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
            anchors.verticalCenter: parent.verticalCenter
            text: "Фотография"
            color: "white"
            font.pixelSize: 18
        }
        AppToolButton {
            objectName: "photoViewerSave"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            enabled: root.viewer.canSave
            text: root.viewer.saving ? "" : "\u{2193}"
            palette.buttonText: "white"
            palette.button: "#333333"
            ToolTip.visible: hovered
            ToolTip.text: "Сохранить"
            onClicked: root.viewer.save()
            BusyIndicator {
                anchors.centerIn: parent
                width: 24
                height: 24
                visible: root.viewer.saving
                running: visible
            }
        }
    }

    Item {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        Flickable {
            id: view
            anchors.fill: parent
            visible: root.viewer.state === "ready"
            clip: true
            property real zoom: 1
            contentWidth: width * zoom
            contentHeight: height * zoom
            DecodedImage {
                id: picture
                objectName: "photoViewerImage"
                image: root.viewer.image
                width: view.contentWidth
                height: view.contentHeight
            }
            WheelHandler {
                onWheel: function(event) {
                    view.zoom = Math.max(1, Math.min(5, view.zoom * (event.angleDelta.y > 0 ? 1.1 : 1 / 1.1)))
                }
            }
            PinchHandler {
                target: null
                onActiveScaleChanged: view.zoom = Math.max(1, Math.min(5, activeScale))
            }
        }
        Label {
            objectName: "photoViewerBroken"
            anchors.centerIn: parent
            visible: root.viewer.state === "ready" && !root.viewer.decoding && picture.sourceWidth === 0
            text: "Не удалось открыть фотографию"
            color: "white"
        }
        TextButton {
            objectName: "photoViewerRetry"
            anchors.centerIn: parent
            visible: root.viewer.state === "failed"
            text: "\u{21BB} Повторить загрузку"
            textColor: "white"
            onClicked: root.viewer.load()
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: root.viewer.state === "loading" || (root.viewer.state === "ready" && root.viewer.decoding)
            running: visible
        }
    }

    TransientNotice {
        id: notice
    }
}
