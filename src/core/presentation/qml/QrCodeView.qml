import QtQuick

// A QR code from its module rows, black on a white tile with a quiet zone: four modules wide, or
// `margin` pixels when a screen fixes it.
Rectangle {
    id: root
    property var rows: []
    property real size: 200
    property real margin: -1
    property string label

    objectName: "qrCode"
    width: size
    height: size
    color: "white"
    Accessible.role: Accessible.Graphic
    Accessible.name: root.label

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
            const cell = root.margin >= 0 ? Math.floor((width - 2 * root.margin) / n)
                                          : Math.floor(width / (n + 8))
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
    onMarginChanged: canvas.requestPaint()
}
