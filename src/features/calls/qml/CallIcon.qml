import QtQuick

// The call screen's symbols, drawn as shapes where the common fonts have no glyph (microphone,
// camera, handset) and from glyphs otherwise. A crossed symbol gets a slash over it.
Item {
    id: root
    // "mic", "camera", "phone", "hangup", "more", "shield", "lock", "personAdd", "close",
    // "check", "hourglass", "refresh", "speaker", "volumeUp", "volumeDown".
    property string name
    property bool crossed: false
    property real size: 24
    property color color: "black"

    readonly property var glyphs: ({
        "more": "\u{22EF}",
        "shield": "\u{26E8}",
        "personAdd": "\u{271A}",
        "close": "\u{2715}",
        "check": "\u{2714}",
        "hourglass": "\u{231B}",
        "refresh": "\u{21BB}",
        "speaker": "\u{266A}"
    })

    implicitWidth: size
    implicitHeight: size

    Text {
        anchors.centerIn: parent
        text: root.glyphs[root.name] !== undefined ? root.glyphs[root.name] : ""
        color: root.color
        font.pixelSize: root.size * 0.9
    }

    Canvas {
        id: shape
        anchors.fill: parent
        visible: ["mic", "camera", "phone", "hangup", "lock", "volumeUp", "volumeDown"]
            .indexOf(root.name) >= 0
        onPaint: {
            const c = getContext("2d")
            const s = width
            c.reset()
            c.fillStyle = root.color
            c.strokeStyle = root.color
            c.lineWidth = Math.max(2, s / 12)
            c.lineCap = "round"
            c.lineJoin = "round"
            if (root.name === "mic") {
                c.beginPath()
                c.roundedRect(s * 0.36, s * 0.08, s * 0.28, s * 0.5, s * 0.14, s * 0.14)
                c.fill()
                c.beginPath()
                c.arc(s / 2, s * 0.44, s * 0.26, 0, Math.PI, false)
                c.moveTo(s / 2, s * 0.70)
                c.lineTo(s / 2, s * 0.88)
                c.moveTo(s * 0.34, s * 0.88)
                c.lineTo(s * 0.66, s * 0.88)
                c.stroke()
            } else if (root.name === "camera") {
                c.beginPath()
                c.roundedRect(s * 0.08, s * 0.28, s * 0.58, s * 0.44, s * 0.08, s * 0.08)
                c.fill()
                c.beginPath()
                c.moveTo(s * 0.70, s * 0.44)
                c.lineTo(s * 0.92, s * 0.30)
                c.lineTo(s * 0.92, s * 0.70)
                c.lineTo(s * 0.70, s * 0.56)
                c.closePath()
                c.fill()
            } else if (root.name === "volumeUp" || root.name === "volumeDown") {
                // A loudspeaker with one sound wave, two when loud.
                c.beginPath()
                c.moveTo(s * 0.10, s * 0.38)
                c.lineTo(s * 0.26, s * 0.38)
                c.lineTo(s * 0.48, s * 0.18)
                c.lineTo(s * 0.48, s * 0.82)
                c.lineTo(s * 0.26, s * 0.62)
                c.lineTo(s * 0.10, s * 0.62)
                c.closePath()
                c.fill()
                c.beginPath()
                c.arc(s * 0.48, s / 2, s * 0.18, -Math.PI / 4, Math.PI / 4, false)
                c.stroke()
                if (root.name === "volumeUp") {
                    c.beginPath()
                    c.arc(s * 0.48, s / 2, s * 0.34, -Math.PI / 4, Math.PI / 4, false)
                    c.stroke()
                }
            } else if (root.name === "lock") {
                c.beginPath()
                c.arc(s / 2, s * 0.38, s * 0.2, Math.PI, 0, false)
                c.stroke()
                c.beginPath()
                c.roundedRect(s * 0.2, s * 0.42, s * 0.6, s * 0.46, s * 0.08, s * 0.08)
                c.fill()
            } else {
                // A handset; hung up it lies flat.
                c.save()
                c.translate(s / 2, s / 2)
                c.rotate(root.name === "hangup" ? Math.PI * 0.75 : 0)
                c.beginPath()
                c.lineWidth = s * 0.16
                c.arc(0, 0, s * 0.32, Math.PI * 0.6, Math.PI * 1.4, false)
                c.stroke()
                c.restore()
            }
            if (root.crossed) {
                c.beginPath()
                c.lineWidth = Math.max(2, s / 10)
                c.moveTo(s * 0.12, s * 0.12)
                c.lineTo(s * 0.88, s * 0.88)
                c.stroke()
            }
        }
        Connections {
            target: root
            function onColorChanged() { shape.requestPaint() }
            function onNameChanged() { shape.requestPaint() }
            function onCrossedChanged() { shape.requestPaint() }
        }
    }
}
