import QtQuick
import QtQuick.Layouts
import Vesk.Presentation

// A centred placeholder: a tile, a title, and optionally a message and an action below it.
ColumnLayout {
    id: root
    property string icon
    property string title
    property string message
    // Any item; it is shown below the texts.
    property Item action

    spacing: 0

    IconTile {
        Layout.alignment: Qt.AlignHCenter
        icon: root.icon
    }
    Text {
        objectName: "emptyStateTitle"
        Layout.topMargin: 20
        Layout.fillWidth: true
        text: root.title
        font.pixelSize: Theme.titleMedium
        font.weight: Font.DemiBold
        color: Theme.textOnSurface
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "emptyStateMessage"
        visible: root.message.length > 0
        Layout.topMargin: 8
        Layout.fillWidth: true
        text: root.message
        font.pixelSize: Theme.bodyMedium
        color: Theme.textOnSurfaceVariant
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    Item {
        objectName: "emptyStateAction"
        visible: root.action !== null
        Layout.topMargin: 16
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: root.action ? root.action.implicitWidth : 0
        implicitHeight: root.action ? root.action.implicitHeight : 0
        children: root.action ? [root.action] : []
    }
}
