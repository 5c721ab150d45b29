import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The settings' first row: the own avatar, the name (the nickname when there is none) and the
// @nickname; until the profile has loaded, a person placeholder with "Мой профиль" and
// "Имя и фото". The names are the server's: drawn as plain text.
ItemDelegate {
    id: root
    // The own profile once loaded: {userId, nickname, displayName, avatarId}; null before.
    property var profile: null
    // The avatar of `profile` at the tile's size, which the photos area draws; none: the
    // placeholder stays.
    property Component avatar
    readonly property bool loaded: !!root.profile

    Layout.fillWidth: true
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    Accessible.name: nameText.text
    // A row takes no keyboard of its own: Tab reaches it, Enter opens it as Space does.
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: event => { root.clicked(); event.accepted = true }
    Keys.onEnterPressed: event => { root.clicked(); event.accepted = true }

    FocusRing {
        cornerRadius: 16
        outset: 0
        shown: root.visualFocus
    }

    background: Rectangle {
        x: 4
        width: root.width - 8
        height: root.height
        radius: 16
        color: Theme.surfaceVariant
        visible: root.down || root.hovered
        opacity: root.down ? 1 : 0.6
    }

    contentItem: RowLayout {
        spacing: 16
        Item {
            implicitWidth: 56
            implicitHeight: 56
            Rectangle {
                objectName: "profileTilePlaceholder"
                anchors.fill: parent
                radius: width / 2
                color: Theme.primaryContainer
                visible: avatarLoader.status !== Loader.Ready
                Icon {
                    anchors.centerIn: parent
                    name: "person"
                    size: 28
                    color: Theme.textOnPrimaryContainer
                }
            }
            Loader {
                id: avatarLoader
                objectName: "profileTileAvatar"
                anchors.fill: parent
                active: root.loaded && root.avatar !== null
                sourceComponent: root.avatar
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                id: nameText
                objectName: "profileTileName"
                Layout.fillWidth: true
                text: root.loaded ? (root.profile.displayName || root.profile.nickname)
                                  : "Мой профиль"
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.textOnSurface
                font.pixelSize: Theme.titleMedium
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "profileTileNickname"
                Layout.fillWidth: true
                text: root.loaded ? "@" + root.profile.nickname : "Имя и фото"
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.bodyMedium
            }
        }
    }
}
