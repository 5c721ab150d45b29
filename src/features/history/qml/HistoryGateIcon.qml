import QtQuick
import Vesk.Presentation

// The gate's three symbols, drawn as shapes so that no icon font is needed: "lock-clock" (a
// padlock with a clock), "delete-forever" (a bin with a cross) and "cloud-off" (a crossed-out
// cloud).
Canvas {
    id: root
    property string name
    property color color: Theme.textOnPrimaryContainer

    implicitWidth: 36
    implicitHeight: 36
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        const w = width, h = height
        c.reset()
        c.strokeStyle = root.color
        c.fillStyle = root.color
        c.lineWidth = Math.max(2, w / 14)
        c.lineCap = "round"
        if (root.name === "lock-clock") {
            c.beginPath() // shackle
            c.arc(w * 0.4, h * 0.36, w * 0.2, Math.PI, 0)
            c.stroke()
            c.fillRect(w * 0.1, h * 0.36, w * 0.6, h * 0.42) // body
            c.beginPath() // clock face over the corner
            c.arc(w * 0.72, h * 0.72, w * 0.24, 0, Math.PI * 2)
            c.fillStyle = Theme.primaryContainer
            c.fill()
            c.stroke()
            c.beginPath()
            c.moveTo(w * 0.72, h * 0.58)
            c.lineTo(w * 0.72, h * 0.72)
            c.lineTo(w * 0.83, h * 0.78)
            c.stroke()
        } else if (root.name === "delete-forever") {
            c.fillRect(w * 0.18, h * 0.16, w * 0.64, h * 0.08) // lid
            c.fillRect(w * 0.4, h * 0.08, w * 0.2, h * 0.1)
            c.beginPath() // bin
            c.moveTo(w * 0.24, h * 0.28)
            c.lineTo(w * 0.3, h * 0.9)
            c.lineTo(w * 0.7, h * 0.9)
            c.lineTo(w * 0.76, h * 0.28)
            c.closePath()
            c.stroke()
            c.beginPath() // cross
            c.moveTo(w * 0.4, h * 0.46)
            c.lineTo(w * 0.6, h * 0.72)
            c.moveTo(w * 0.6, h * 0.46)
            c.lineTo(w * 0.4, h * 0.72)
            c.stroke()
        } else if (root.name === "cloud-off") {
            c.beginPath()
            c.arc(w * 0.34, h * 0.58, w * 0.16, Math.PI * 0.5, Math.PI * 1.5)
            c.arc(w * 0.52, h * 0.42, w * 0.2, Math.PI * 1.05, Math.PI * 1.95)
            c.arc(w * 0.7, h * 0.58, w * 0.16, Math.PI * 1.5, Math.PI * 0.5)
            c.closePath()
            c.stroke()
            c.beginPath()
            c.moveTo(w * 0.14, h * 0.14)
            c.lineTo(w * 0.86, h * 0.86)
            c.stroke()
        }
    }
}
