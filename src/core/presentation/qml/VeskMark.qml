import QtQuick

// The application's mark drawn at the size it is shown: the raster icon is for the tray and
// blurs when scaled up.
Canvas {
    id: root

    implicitWidth: 64
    implicitHeight: 64
    contextType: "2d"
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        const s = Math.min(width, height)
        ctx.reset()
        ctx.fillStyle = "#1F6F8B"
        ctx.beginPath()
        ctx.roundedRect(0, 0, s, s, s * 0.22, s * 0.22)
        ctx.fill()
        ctx.strokeStyle = "#FFFFFF"
        ctx.lineWidth = s * 0.15
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        ctx.moveTo(s * 0.27, s * 0.27)
        ctx.lineTo(s * 0.5, s * 0.74)
        ctx.lineTo(s * 0.73, s * 0.27)
        ctx.stroke()
    }
}
