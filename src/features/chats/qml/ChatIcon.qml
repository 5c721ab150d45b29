import QtQuick

// The chat screen's symbols: the shield and the magnifier drawn, the rest from glyphs that the
// common system fonts have. `filled` draws the shield and the timer solid.
Item {
    id: root
    property string name
    property bool filled: false
    property real size: 22
    property color color: "black"

    readonly property var glyphs: ({
        "phone": "\u{260E}",
        "video": "\u{25B6}",
        "timer": filled ? "\u{25D5}" : "\u{25F7}",
        "refresh": "\u{21BB}",
        "more": "\u{22EE}",
        "close": "\u{2715}",
        "up": "\u{2191}",
        "down": "\u{2193}",
        "back": "\u{2190}"
    })

    implicitWidth: size
    implicitHeight: size
    onFilledChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()

    Text {
        anchors.centerIn: parent
        visible: root.glyphs[root.name] !== undefined
        text: visible ? root.glyphs[root.name] : ""
        color: root.color
        font.pixelSize: root.size * 0.9
    }

    Canvas {
        id: canvas
        anchors.fill: parent
        visible: root.name === "shield" || root.name === "search"
        onPaint: {
            const ctx = getContext("2d")
            const s = width
            ctx.reset()
            ctx.strokeStyle = root.color
            ctx.fillStyle = root.color
            ctx.lineWidth = Math.max(1.5, s / 12)
            if (root.name === "shield") {
                ctx.beginPath()
                ctx.moveTo(s * 0.5, s * 0.08)
                ctx.lineTo(s * 0.85, s * 0.22)
                ctx.lineTo(s * 0.8, s * 0.6)
                ctx.quadraticCurveTo(s * 0.7, s * 0.82, s * 0.5, s * 0.94)
                ctx.quadraticCurveTo(s * 0.3, s * 0.82, s * 0.2, s * 0.6)
                ctx.lineTo(s * 0.15, s * 0.22)
                ctx.closePath()
                if (root.filled)
                    ctx.fill()
                ctx.stroke()
            } else {
                ctx.beginPath()
                ctx.arc(s * 0.42, s * 0.42, s * 0.28, 0, 2 * Math.PI)
                ctx.stroke()
                ctx.beginPath()
                ctx.moveTo(s * 0.62, s * 0.62)
                ctx.lineTo(s * 0.9, s * 0.9)
                ctx.stroke()
            }
        }
    }
}
