import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Calls

// The row across the top of the window for a group call that rings while the account is
// locked: it can only be declined until the PIN is entered.
Rectangle {
    id: root
    objectName: "groupCallBanner"
    signal declined()

    implicitHeight: Math.max(texts.implicitHeight, decline.implicitHeight) + 24
    height: implicitHeight
    radius: 12
    color: Theme.surface
    border.color: Theme.outline

    // Anchored, not laid out: wrapping texts in a row layout loop through its height.
    CallIcon {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        name: "phone"
        size: 28
        color: Theme.primary
    }
    Column {
        id: texts
        anchors.left: icon.right
        anchors.right: decline.left
        anchors.margins: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Label {
            objectName: "groupCallBannerTitle"
            width: parent.width
            text: "Входящий групповой звонок"
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyLarge
            font.weight: Font.DemiBold
            color: Theme.textOnSurface
        }
        Label {
            objectName: "groupCallBannerSubtitle"
            width: parent.width
            text: "Введите PIN, чтобы ответить"
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
        }
    }
    RoundIconButton {
        id: decline
        objectName: "groupCallBannerDecline"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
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
