import QtQuick

// A symbol drawn without an icon font or image set: the lock and the devices as shapes (the
// fonts' rectangle glyphs read as a missing character), the others from glyphs that the common
// system fonts have. `name` is one of the keys below; an unknown name draws
// nothing.
Item {
    id: root
    property string name
    property real size: 24
    property color color: "black"

    readonly property var glyphs: ({
        "logout": "\u{21AA}",
        "warning": "\u{26A0}",
        "person": "\u{263A}",
        "chat": "\u{2709}",
        "external": "\u{2197}"
    })

    implicitWidth: size
    implicitHeight: size

    Text {
        anchors.centerIn: parent
        visible: root.name !== "lock" && root.name !== "devices"
        text: root.glyphs[root.name] !== undefined ? root.glyphs[root.name] : ""
        color: root.color
        font.pixelSize: root.size
    }

    Item {
        visible: root.name === "lock"
        anchors.fill: parent
        Rectangle { // shackle
            x: parent.width * 0.28
            y: parent.height * 0.06
            width: parent.width * 0.44
            height: parent.height * 0.5
            radius: width / 2
            color: "transparent"
            border.color: root.color
            border.width: Math.max(2, root.size / 10)
        }
        Rectangle { // body
            x: parent.width * 0.16
            y: parent.height * 0.42
            width: parent.width * 0.68
            height: parent.height * 0.5
            radius: root.size / 10
            color: root.color
        }
    }

    Item {
        visible: root.name === "devices"
        anchors.fill: parent
        Rectangle { // screen
            x: 0
            y: parent.height * 0.14
            width: parent.width * 0.74
            height: parent.height * 0.52
            radius: root.size / 12
            color: "transparent"
            border.color: root.color
            border.width: Math.max(1.5, root.size / 12)
        }
        Rectangle { // stand
            x: parent.width * 0.2
            y: parent.height * 0.74
            width: parent.width * 0.34
            height: Math.max(1.5, root.size / 12)
            radius: height / 2
            color: root.color
        }
        Rectangle { // phone, in front of the screen's corner
            x: parent.width * 0.6
            y: parent.height * 0.34
            width: parent.width * 0.4
            height: parent.height * 0.6
            radius: root.size / 10
            color: root.color
        }
    }
}
