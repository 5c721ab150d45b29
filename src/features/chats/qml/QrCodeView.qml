import QtQuick

// A QR code from its module rows, black on a white tile with a quiet zone.
Rectangle {
    id: root
    property var rows: []
    property real size: 200

    objectName: "qrCode"
    width: size
    height: size
    color: "white"
    Accessible.name: "QR-код безопасности"

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = "white"
            ctx.fillRect(0, 0, width, height)
            const n = root.rows.length
            if (n === 0)
                return
            const cell = Math.floor(width / (n + 8))
            const offset = Math.floor((width - cell * n) / 2)
            ctx.fillStyle = "black"
            for (let y = 0; y < n; ++y) {
                const row = root.rows[y]
                for (let x = 0; x < row.length; ++x) {
                    if (row[x] === "1")
                        ctx.fillRect(offset + x * cell, offset + y * cell, cell, cell)
                }
            }
        }
    }
    onRowsChanged: canvas.requestPaint()
}
