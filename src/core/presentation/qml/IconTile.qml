import QtQuick
import Vesk.Presentation

// A large rounded badge around one icon: locked states and placeholders.
Rectangle {
    id: root
    property string icon

    implicitWidth: 76
    implicitHeight: 76
    radius: 26
    color: Theme.primaryContainer

    Icon {
        anchors.centerIn: parent
        name: root.icon
        size: 32
        color: Theme.textOnPrimaryContainer
    }
}
