import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// One pending request: the peer, the greeting (or why it cannot be read), the expiry and the
// buttons of its side. The request the screen was opened for is tinted.
Rectangle {
    id: root
    required property var request
    property bool incoming: true
    property AvatarImages avatarImages: null
    signal accepted()
    signal rejected()
    signal blocked()
    signal cancelled()

    objectName: "request-" + request.id
    implicitHeight: content.implicitHeight + 24
    radius: 12
    color: request.opened ? Theme.primaryContainer : Theme.surface
    border.color: Theme.surfaceVariant

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        RowLayout {
            spacing: 12
            UserAvatar {
                userId: root.request.peerId
                nickname: root.request.nickname
                displayName: root.request.displayName
                avatarId: root.request.avatarId
                images: root.avatarImages
                size: 40
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    Layout.fillWidth: true
                    text: root.request.title
                    textFormat: Text.PlainText
                    color: Theme.textOnSurface
                    font.pixelSize: Theme.bodyLarge
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Text {
                    Layout.fillWidth: true
                    text: root.request.nickname
                    textFormat: Text.PlainText
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.bodyMedium
                    elide: Text.ElideRight
                }
            }
        }
        Text {
            objectName: "requestUnreadable"
            visible: root.request.unreadable
            Layout.fillWidth: true
            text: "Приветствие не удалось расшифровать."
            color: Theme.error
            font.pixelSize: Theme.bodyMedium
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "requestGreeting"
            visible: root.request.greeting.length > 0
            Layout.fillWidth: true
            text: root.request.greeting
            textFormat: Text.PlainText
            color: Theme.textOnSurface
            font.pixelSize: Theme.bodyLarge
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: root.request.expires
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.labelSize
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            FilledButton {
                objectName: "accept-" + root.request.id
                visible: root.incoming
                enabled: !root.request.busy
                text: "Принять"
                onClicked: root.accepted()
            }
            OutlinedButton {
                objectName: "reject-" + root.request.id
                visible: root.incoming
                enabled: !root.request.busy
                text: "Отклонить"
                onClicked: root.rejected()
            }
            OutlinedButton {
                objectName: "block-" + root.request.id
                visible: root.incoming
                enabled: !root.request.busy
                text: "Заблокировать"
                onClicked: root.blocked()
            }
            OutlinedButton {
                objectName: "cancel-" + root.request.id
                visible: !root.incoming
                enabled: !root.request.busy
                text: "Отменить запрос"
                onClicked: root.cancelled()
            }
        }
    }
}
