import QtQuick
import Vesk.Presentation

// Where the messages the user has not read yet begin.
Rectangle {
    objectName: "unreadDivider"
    implicitHeight: label.implicitHeight + 10
    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
    Text {
        id: label
        anchors.centerIn: parent
        text: "Новые сообщения"
        color: Theme.primary
        font.pixelSize: Theme.labelSize
        font.weight: Font.DemiBold
    }
}
