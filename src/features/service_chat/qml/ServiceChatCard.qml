import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// One security event: what happened, to which device, when, and a way to the devices screen.
Rectangle {
    id: root
    required property var card
    signal openDevices()

    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: Theme.surface
    border.color: Theme.surfaceVariant

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 4
        Text {
            objectName: "serviceCardTitle"
            Layout.fillWidth: true
            text: root.card.title
            textFormat: Text.PlainText
            color: Theme.textOnSurface
            font.pixelSize: Theme.titleMedium
            font.weight: Font.Medium
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: root.card.deviceName
            textFormat: Text.PlainText
            color: Theme.textOnSurface
            font.pixelSize: Theme.bodyMedium
            elide: Text.ElideRight
        }
        Text {
            text: root.card.platform
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.bodyMedium
        }
        Text {
            text: root.card.time
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.bodyMedium
        }
        Text {
            objectName: "serviceCardLock"
            visible: root.card.lockLine.length > 0
            text: root.card.lockLine
            color: Theme.error
            font.pixelSize: Theme.bodyMedium
        }
        TextButton {
            objectName: "serviceCardDevices"
            visible: root.card.deviceAction
            text: "Открыть устройства"
            onClicked: root.openDevices()
        }
    }
}
