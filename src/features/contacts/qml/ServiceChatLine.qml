import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.ServiceChat

// The service chat among the contacts: the shield, its name and badge, the latest event and the
// unread count.
ItemDelegate {
    id: root
    required property var line
    property bool wide: false

    objectName: "serviceChatLine"
    padding: 8
    leftPadding: 12
    highlighted: root.wide && root.line.selected
    background: Rectangle {
        radius: 12
        color: root.highlighted ? Theme.primaryContainer
                                : root.hovered ? Theme.surfaceVariant : "transparent"
    }

    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: 24
            color: Theme.primary
            ServiceChatShield {
                anchors.centerIn: parent
                size: 26
                color: Theme.textOnPrimary
                markColor: Theme.primary
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    Layout.fillWidth: true
                    text: "Vesk · Служебный чат"
                    color: Theme.textOnSurface
                    font.pixelSize: Theme.bodyLarge
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                ServiceChatBadge {}
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "serviceChatSubtitle"
                    Layout.fillWidth: true
                    text: root.line.subtitle
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.bodyMedium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Rectangle {
                    objectName: "serviceChatUnread"
                    visible: root.line.unread >= 1
                    implicitWidth: Math.max(20, count.implicitWidth + 10)
                    implicitHeight: 20
                    radius: 10
                    color: Theme.primary
                    Text {
                        id: count
                        anchors.centerIn: parent
                        text: root.line.unread
                        color: Theme.textOnPrimary
                        font.pixelSize: Theme.labelSize
                    }
                }
            }
        }
    }
}
