import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// One contact of the home list: avatar, title with the muted mark, the subtitle, the time with
// the delivery mark, the unread counter with the pin, and the three-dot actions button. A contact
// that needs a new request is drawn dimmed.
ItemDelegate {
    id: root
    required property var line
    property bool wide: false
    // The account's avatar pictures; none: initials only.
    property AvatarImages avatarImages: null
    signal opened()
    signal menuRequested()

    objectName: "contactLine-" + line.id
    padding: 8
    leftPadding: 12
    highlighted: root.wide && root.line.selected
    background: Rectangle {
        radius: 12
        color: root.highlighted ? Theme.primaryContainer
                                : root.hovered ? Theme.surfaceVariant : "transparent"
    }
    onClicked: root.line.canMessage ? root.opened() : root.menuRequested()

    contentItem: RowLayout {
        spacing: 12
        UserAvatar {
            opacity: root.line.canMessage ? 1.0 : 0.55
            userId: root.line.id
            nickname: root.line.nickname
            displayName: root.line.displayName
            avatarId: root.line.avatarId
            images: root.avatarImages
            size: 48
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                opacity: root.line.canMessage ? 1.0 : 0.55
                spacing: 4
                Text {
                    objectName: "contactTitle"
                    Layout.fillWidth: true
                    text: root.line.title
                    textFormat: Text.PlainText
                    color: Theme.textOnSurface
                    font.pixelSize: Theme.bodyLarge
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    visible: root.line.muted
                    text: "\u{2298}"
                    Accessible.name: "Без звука"
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
                MessageStatusIcon {
                    objectName: "contactStatus"
                    visible: root.line.status.length > 0
                    status: root.line.status
                    label: root.line.statusLabel
                }
                Text {
                    objectName: "contactTime"
                    visible: root.line.time.length > 0
                    text: root.line.time
                    color: root.line.unread > 0 && !root.line.muted ? Theme.primary
                                                                     : Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    objectName: "contactSubtitle"
                    Layout.fillWidth: true
                    textFormat: Text.StyledText
                    text: (root.line.subtitlePrefix.length > 0
                           ? "<font color=\"" + Theme.error + "\">" + root.line.subtitlePrefix + "</font>" : "")
                          + root.escaped(root.line.subtitle)
                    color: root.line.typing ? Theme.primary : Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.bodyMedium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                // The pin stands in for the unread count while there is none.
                Text {
                    objectName: "contactPinned"
                    visible: root.line.pinned && root.line.unread <= 0
                    text: "\u{2691}"
                    color: Theme.textOnSurfaceVariant
                    Accessible.name: "Закреплён"
                    font.pixelSize: Theme.labelSize
                }
                Rectangle {
                    objectName: "contactUnread"
                    visible: root.line.unread > 0
                    implicitWidth: Math.max(20, unreadText.implicitWidth + 10)
                    implicitHeight: 20
                    radius: 10
                    color: root.line.muted ? Theme.outline : Theme.primary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Новых сообщений: " + root.line.unread
                    Text {
                        id: unreadText
                        objectName: "contactUnreadText"
                        anchors.centerIn: parent
                        text: root.line.unread > 99 ? "99+" : root.line.unread
                        color: Theme.textOnPrimary
                        font.pixelSize: Theme.labelSize
                        font.bold: true
                        Accessible.ignored: true
                    }
                }
            }
        }
        AppToolButton {
            objectName: "contactActions-" + root.line.id
            text: "\u{22EE}"
            enabled: !root.line.busy
            font.pixelSize: Theme.titleMedium
            ToolTip.visible: hovered
            ToolTip.text: "Действия с контактом"
            Accessible.name: "Действия с контактом"
            onClicked: root.menuRequested()
        }
    }

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
}
