import QtQuick

// The symbol of a message action: glyphs the common fonts carry, and the bin drawn as shapes
// since they carry none.
Item {
    id: root
    property string name
    property real size: 20
    property color color: "black"

    readonly property var glyphs: ({
        "reply": "\u21A9",
        "copy": "\u2750",
        "forward": "\u21AA",
        "save": "\u2913",
        "select": "\u2611",
        "edit": "\u270E",
        "close": "\u2715"
    })
    readonly property bool bin: name === "hide" || name === "delete"

    implicitWidth: size
    implicitHeight: size

    Text {
        anchors.centerIn: parent
        visible: !root.bin
        text: root.glyphs[root.name] !== undefined ? root.glyphs[root.name] : ""
        color: root.color
        font.pixelSize: root.size
    }
    Rectangle { // lid
        visible: root.bin
        x: root.size * 0.15
        y: root.size * 0.14
        width: root.size * 0.7
        height: Math.max(1.5, root.size * 0.09)
        color: root.color
    }
    Rectangle { // body
        visible: root.bin
        x: root.size * 0.24
        y: root.size * 0.3
        width: root.size * 0.52
        height: root.size * 0.6
        radius: root.size * 0.06
        color: "transparent"
        border.color: root.color
        border.width: Math.max(1.5, root.size * 0.08)
        Text {
            anchors.centerIn: parent
            visible: root.name === "delete"
            text: "\u2715"
            color: root.color
            font.pixelSize: root.size * 0.4
            font.bold: true
        }
    }
}
