import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// One found user: avatar, title, the nickname under a display name, and the relationship action.
Item {
    id: root
    required property var modelData
    property AvatarImages avatarImages: null
    signal activated(string action, var user)

    objectName: "found-" + modelData.nickname
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 12
        UserAvatar {
            userId: root.modelData.id
            nickname: root.modelData.nickname
            displayName: root.modelData.displayName
            avatarId: root.modelData.avatarId
            images: root.avatarImages
            size: 40
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                Layout.fillWidth: true
                text: root.modelData.title
                textFormat: Text.PlainText
                color: Theme.textOnSurface
                font.pixelSize: Theme.bodyLarge
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            Text {
                objectName: "foundNickname-" + root.modelData.nickname
                Layout.fillWidth: true
                // Under a display name only: without one the title is the nickname already.
                visible: root.modelData.displayName.trim().length > 0
                text: root.modelData.nickname
                textFormat: Text.PlainText
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.bodyMedium
                elide: Text.ElideRight
            }
        }
        OutlinedButton {
            objectName: "foundAction-" + root.modelData.nickname
            readonly property var labels: ({
                "unblock": "Разблокировать", "chat": "Чат",
                "incoming": "Входящий запрос", "outgoing": "Запрос отправлен"
            })
            visible: root.modelData.action !== "request"
            enabled: !(root.modelData.busy && root.modelData.action === "unblock")
            text: labels[root.modelData.action] || ""
            onClicked: root.activated(root.modelData.action, root.modelData)
        }
        AppToolButton {
            objectName: "foundRequest-" + root.modelData.nickname
            visible: root.modelData.action === "request"
            enabled: !root.modelData.busy
            text: "\u{271A}"
            font.pixelSize: Theme.titleMedium
            ToolTip.visible: hovered
            ToolTip.text: "Отправить запрос"
            Accessible.name: "Отправить запрос"
            onClicked: root.activated("request", root.modelData)
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.surfaceVariant
    }
}
