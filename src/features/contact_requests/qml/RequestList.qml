import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// One tab of the requests screen: request cards, or blocked users, with "Загрузить ещё" after
// them while the server holds more, and the empty text when there is nothing.
ListView {
    id: root
    property string tab: "incoming"
    property AvatarImages avatarImages: null
    property bool more: false
    property bool loading: false
    property string emptyText
    signal loadMore()
    signal action(string name, var item)

    clip: true
    spacing: 8
    topMargin: 8
    bottomMargin: 8

    delegate: Loader {
        id: slot
        required property var modelData
        width: root.width - 24
        x: 12
        sourceComponent: root.tab === "blocked" ? blockedLine : card
        Component {
            id: card
            RequestCard {
                request: slot.modelData
                incoming: root.tab === "incoming"
                avatarImages: root.avatarImages
                onAccepted: root.action("accept", slot.modelData)
                onRejected: root.action("reject", slot.modelData)
                onBlocked: root.action("block", slot.modelData)
                onCancelled: root.action("cancel", slot.modelData)
            }
        }
        Component {
            id: blockedLine
            RowLayout {
                objectName: "blocked-" + slot.modelData.id
                spacing: 12
                UserAvatar {
                    userId: slot.modelData.id
                    nickname: slot.modelData.nickname
                    displayName: slot.modelData.displayName
                    avatarId: slot.modelData.avatarId
                    images: root.avatarImages
                    size: 40
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Text {
                        Layout.fillWidth: true
                        text: slot.modelData.title
                        textFormat: Text.PlainText
                        color: Theme.textOnSurface
                        font.pixelSize: Theme.bodyLarge
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    Text {
                        Layout.fillWidth: true
                        text: slot.modelData.nickname
                        textFormat: Text.PlainText
                        color: Theme.textOnSurfaceVariant
                        font.pixelSize: Theme.bodyMedium
                        elide: Text.ElideRight
                    }
                }
                OutlinedButton {
                    objectName: "unblock-" + slot.modelData.id
                    enabled: !slot.modelData.busy
                    text: "Разблокировать"
                    onClicked: root.action("unblock", slot.modelData)
                }
            }
        }
    }

    footer: Item {
        width: root.width
        height: root.count === 0 ? Math.max(root.height - 16, 120) : 64
        TonalButton {
            objectName: root.tab + "More"
            anchors.centerIn: parent
            visible: root.more && root.count > 0
            enabled: !root.loading
            text: "Загрузить ещё"
            onClicked: root.loadMore()
        }
        Text {
            objectName: root.tab + "Empty"
            anchors.centerIn: parent
            visible: root.count === 0
            text: root.emptyText
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.bodyLarge
        }
    }
}
