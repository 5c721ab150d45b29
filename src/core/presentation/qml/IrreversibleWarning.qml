import QtQuick
import QtQuick.Layouts
import Vesk.Presentation

// The red box that says an action cannot be undone.
Rectangle {
    id: root
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 24
    radius: 12
    color: Theme.errorContainer

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Icon {
            name: "warning"
            size: 20
            color: Theme.textOnErrorContainer
        }
        Text {
            objectName: "irreversibleText"
            Layout.fillWidth: true
            text: "Это действие нельзя отменить."
            color: Theme.textOnErrorContainer
            font.pixelSize: Theme.bodyMedium
            wrapMode: Text.Wrap
        }
    }
}
