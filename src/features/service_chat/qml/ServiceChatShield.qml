import QtQuick

// The verified-user shield, drawn: the common system fonts have no glyph for it.
Canvas {
    id: root
    property real size: 24
    property color color: "black"
    property color markColor: "white"

    implicitWidth: size
    implicitHeight: size
    onColorChanged: requestPaint()
    onMarkColorChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        const w = width
        const h = height
        c.reset()
        c.fillStyle = root.color
        c.beginPath()
        c.moveTo(w * 0.5, h * 0.04)
        c.lineTo(w * 0.9, h * 0.2)
        c.lineTo(w * 0.86, h * 0.58)
        c.quadraticCurveTo(w * 0.78, h * 0.82, w * 0.5, h * 0.96)
        c.quadraticCurveTo(w * 0.22, h * 0.82, w * 0.14, h * 0.58)
        c.lineTo(w * 0.1, h * 0.2)
        c.closePath()
        c.fill()
        c.strokeStyle = root.markColor
        c.lineWidth = Math.max(1.5, w * 0.09)
        c.beginPath()
        c.moveTo(w * 0.32, h * 0.5)
        c.lineTo(w * 0.45, h * 0.63)
        c.lineTo(w * 0.69, h * 0.37)
        c.stroke()
    }
}
