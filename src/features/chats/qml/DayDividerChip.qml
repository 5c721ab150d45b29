import QtQuick
import Vesk.Presentation

// The day of the messages below it.
Item {
    id: root
    property string label
    objectName: "dayDivider"
    implicitHeight: chip.height + 12
    Rectangle {
        id: chip
        anchors.centerIn: parent
        width: text.implicitWidth + 20
        height: text.implicitHeight + 6
        radius: height / 2
        color: Theme.surfaceVariant
        Text {
            id: text
            anchors.centerIn: parent
            text: root.label
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.labelSize
        }
    }
}
