import QtQuick

// The bubble's outline: a rounded body with the small corner toward the sender where a run
// continues, and the tail on the last bubble of a run. The 7 px strip on the sender's side is the
// tail's room.
Canvas {
    id: root
    renderStrategy: Canvas.Immediate
    property bool outgoing: false
    property bool tail: false
    property bool joinedAbove: false
    property color fill: "white"
    property color highlight: "transparent"

    onOutgoingChanged: requestPaint()
    onTailChanged: requestPaint()
    onJoinedAboveChanged: requestPaint()
    onFillChanged: requestPaint()
    onHighlightChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height
        const L = outgoing ? 0 : 7
        const R = outgoing ? w - 7 : w
        const T = 0, B = h
        const tl = outgoing ? 18 : (joinedAbove ? 6 : 18)
        const tr = outgoing ? (joinedAbove ? 6 : 18) : 18
        const br = outgoing ? 6 : 18
        const bl = outgoing ? 18 : 6
        ctx.beginPath()
        ctx.moveTo(L + tl, T)
        ctx.lineTo(R - tr, T)
        ctx.arcTo(R, T, R, T + tr, tr)
        ctx.lineTo(R, B - br)
        ctx.arcTo(R, B, R - br, B, br)
        ctx.lineTo(L + bl, B)
        ctx.arcTo(L, B, L, B - bl, bl)
        ctx.lineTo(L, T + tl)
        ctx.arcTo(L, T, L + tl, T, tl)
        ctx.closePath()
        if (tail) {
            const s = outgoing ? 1 : -1
            const E = outgoing ? w - 7 : 7
            const O = outgoing ? w : 0
            ctx.moveTo(E - 6 * s, B)
            ctx.lineTo(O, B)
            ctx.quadraticCurveTo(E + s, B - 3, E, B - 14)
            ctx.lineTo(E - 6 * s, B - 6)
            ctx.closePath()
        }
        ctx.fillStyle = fill
        ctx.fill()
        if (highlight.a > 0) {
            ctx.lineWidth = 2
            ctx.strokeStyle = highlight
            ctx.stroke()
        }
    }
}
