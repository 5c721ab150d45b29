import QtQuick
import Vesk.Presentation

// Marks the service chat: the verified-user shield and, unless compact, "Служебный".
Rectangle {
    id: root
    objectName: "service-chat-badge"
    property bool compact: false

    implicitWidth: row.implicitWidth + 12
    implicitHeight: row.implicitHeight + 4
    radius: height / 2
    color: Theme.primary

    Accessible.role: Accessible.StaticText
    Accessible.name: "Служебный чат Vesk"

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Accessible.ignored: true
        ServiceChatShield {
            anchors.verticalCenter: parent.verticalCenter
            size: Theme.labelSize + 2
            color: Theme.textOnPrimary
            markColor: Theme.primary
            Accessible.ignored: true
        }
        Text {
            objectName: "serviceChatBadgeText"
            visible: !root.compact
            text: "Служебный"
            color: Theme.textOnPrimary
            font.pixelSize: Theme.labelSize
            font.bold: true
            Accessible.ignored: true
        }
    }
}
