import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The row across the top of the window for a group call that rings while the account is
// locked: it can only be declined until the PIN is entered.
Rectangle {
    id: root
    objectName: "groupCallBanner"
    signal declined()

    implicitHeight: row.implicitHeight + 24
    radius: 12
    color: Theme.surface
    border.color: Theme.outline

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        CallIcon {
            name: "phone"
            size: 28
            color: Theme.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "groupCallBannerTitle"
                Layout.fillWidth: true
                text: "Входящий групповой звонок"
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodyLarge
                font.weight: Font.DemiBold
                color: Theme.textOnSurface
            }
            Label {
                objectName: "groupCallBannerSubtitle"
                Layout.fillWidth: true
                text: "Введите PIN, чтобы ответить"
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
            }
        }
        RoundIconButton {
            objectName: "groupCallBannerDecline"
            Accessible.name: "Отклонить"
            ToolTip.visible: hovered
            ToolTip.text: "Отклонить"
            onClicked: root.declined()
            contentItem: Item {
                CallIcon {
                    anchors.centerIn: parent
                    name: "hangup"
                    size: 20
                    color: "white"
                }
            }
            background: Rectangle {
                radius: width / 2
                color: "#D93025"
                opacity: parent.down ? 0.8 : 1.0
            }
        }
    }
}
