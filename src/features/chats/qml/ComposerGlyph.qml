import QtQuick

// The composer's small symbols drawn as shapes, so that they show without an emoji font:
// "photo" (a framed picture), "emoji" (a face) and "link" (two chain links).
Item {
    id: root
    property string name
    property color color: "black"
    implicitWidth: 22
    implicitHeight: 22

    Rectangle { // photo frame
        visible: root.name === "photo"
        anchors.centerIn: parent
        width: 20
        height: 16
        radius: 3
        color: "transparent"
        border.width: 2
        border.color: root.color
        clip: true
        Rectangle { // the hill
            x: 3
            y: 9
            width: 12
            height: 12
            rotation: 45
            color: root.color
        }
        Rectangle { // the sun
            x: 12
            y: 3
            width: 4
            height: 4
            radius: 2
            color: root.color
        }
    }
    Rectangle { // the face
        visible: root.name === "emoji"
        anchors.centerIn: parent
        width: 20
        height: 20
        radius: 10
        color: "transparent"
        border.width: 2
        border.color: root.color
        Repeater {
            model: 2
            Rectangle {
                required property int index
                x: index === 0 ? 5.5 : 11
                y: 6
                width: 3
                height: 3.5
                radius: 1.5
                color: root.color
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 5
            text: "\u{25E1}"
            color: root.color
            font.pixelSize: 12
        }
    }
    Repeater { // the links
        model: root.name === "link" ? 2 : 0
        Rectangle {
            required property int index
            x: index === 0 ? 1 : 8
            y: index === 0 ? 9 : 5
            width: 12
            height: 7
            radius: 3.5
            rotation: -35
            color: "transparent"
            border.width: 2
            border.color: root.color
        }
    }
}
