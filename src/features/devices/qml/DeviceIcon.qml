import QtQuick
import Vesk.Presentation

// A device kind as a shape: "computer", "phone", or anything else the shared devices symbol.
Item {
    id: root
    property string kind
    property real size: 24
    property color color: Theme.textOnSurfaceVariant

    implicitWidth: size
    implicitHeight: size

    Item {
        visible: root.kind === "computer"
        anchors.fill: parent
        Rectangle { // screen
            x: parent.width * 0.06
            y: parent.height * 0.14
            width: parent.width * 0.88
            height: parent.height * 0.56
            radius: root.size / 12
            color: "transparent"
            border.color: root.color
            border.width: Math.max(1.5, root.size / 12)
        }
        Rectangle { // stand
            x: parent.width * 0.3
            y: parent.height * 0.8
            width: parent.width * 0.4
            height: Math.max(1.5, root.size / 12)
            radius: height / 2
            color: root.color
        }
    }
    Rectangle {
        visible: root.kind === "phone"
        x: parent.width * 0.28
        y: parent.height * 0.06
        width: parent.width * 0.44
        height: parent.height * 0.88
        radius: root.size / 8
        color: "transparent"
        border.color: root.color
        border.width: Math.max(1.5, root.size / 12)
    }
    Icon {
        visible: root.kind !== "computer" && root.kind !== "phone"
        anchors.fill: parent
        name: "devices"
        size: root.size
        color: root.color
    }
}
