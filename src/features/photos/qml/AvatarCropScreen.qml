import QtQuick
import QtQuick.Controls
import App.Photos
import Vesk.Presentation

// Choosing the visible circle of a new avatar: the image fills a square frame with its shorter
// side, can be moved and zoomed (1 to 5), and "Готово" answers with the frame's place.
Rectangle {
    id: root
    objectName: "avatarCropScreen"
    required property var image
    // scale, tx, ty, frame: what the crop is computed from.
    signal done(real scale, real tx, real ty, real frame)
    signal cancelled()

    color: "#111111"

    // Escape leaves the page as its arrow does.
    DialogKeys {
        scope: root
        rejectButton: backButton
    }

    readonly property real frameSide: Math.max(1, Math.min(width, height - bar.height - hint.height) - 48)
    readonly property real displayScale: Math.min(picture.sourceWidth, picture.sourceHeight) > 0
        ? frameSide / Math.min(picture.sourceWidth, picture.sourceHeight) : 1
    property real zoom: 1

    Item {
        id: bar
        width: parent.width
        height: 56
        AppToolButton {
            id: backButton
            objectName: "avatarCropBack"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: "\u{2190}"
            palette.buttonText: "white"
            // The shade a hovered or focused button shows stays dark under its white text.
            palette.button: "#333333"
            onClicked: root.cancelled()
        }
        Label {
            anchors.centerIn: parent
            text: "Область фото"
            color: "white"
            font.pixelSize: 18
            font.weight: Font.Medium
        }
        AppToolButton {
            objectName: "avatarCropDone"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "Готово"
            palette.buttonText: "white"
            palette.button: "#333333"
            onClicked: root.done(root.zoom, -view.contentX, -view.contentY, root.frameSide)
        }
    }

    Flickable {
        id: view
        objectName: "avatarCropView"
        width: root.frameSide
        height: root.frameSide
        anchors.horizontalCenter: parent.horizontalCenter
        y: bar.height + (root.height - bar.height - hint.height - height) / 2
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: picture.width
        contentHeight: picture.height

        // Starts on the picture's middle, and stays there while the window settles its size,
        // until the user moves or zooms.
        property bool moved: false
        function centre() {
            if (view.moved)
                return
            view.contentX = Math.max(0, (view.contentWidth - view.width) / 2)
            view.contentY = Math.max(0, (view.contentHeight - view.height) / 2)
        }
        onContentWidthChanged: view.centre()
        onContentHeightChanged: view.centre()
        onWidthChanged: view.centre()
        onMovementStarted: view.moved = true

        DecodedImage {
            id: picture
            image: root.image
            width: Math.max(1, sourceWidth) * root.displayScale * root.zoom
            height: Math.max(1, sourceHeight) * root.displayScale * root.zoom
        }

        WheelHandler {
            onWheel: function(event) {
                view.moved = true
                const before = root.zoom
                root.zoom = Math.max(1, Math.min(5, root.zoom * (event.angleDelta.y > 0 ? 1.1 : 1 / 1.1)))
                const ratio = root.zoom / before
                view.contentX = Math.max(0, Math.min(picture.width - view.width, view.contentX * ratio))
                view.contentY = Math.max(0, Math.min(picture.height - view.height, view.contentY * ratio))
            }
        }
        PinchHandler {
            target: null
            onActiveScaleChanged: {
                view.moved = true
                root.zoom = Math.max(1, Math.min(5, activeScale))
            }
        }
    }

    // Darkens what lies outside the circle and draws its outline; takes no input.
    Canvas {
        objectName: "avatarRoundFrame"
        anchors.fill: view
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = Qt.rgba(0, 0, 0, 0x99 / 255)
            ctx.beginPath()
            ctx.rect(0, 0, width, height)
            ctx.arc(width / 2, height / 2, width / 2, 0, Math.PI * 2, true)
            ctx.fill("evenodd")
            ctx.strokeStyle = Qt.rgba(1, 1, 1, 0xB3 / 255)
            ctx.lineWidth = 1.5
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, width / 2 - 0.75, 0, Math.PI * 2)
            ctx.stroke()
        }
        onWidthChanged: requestPaint()
    }

    Label {
        id: hint
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Перемещайте и масштабируйте фото"
        color: "#CCFFFFFF"
    }
}
