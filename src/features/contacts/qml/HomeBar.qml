import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// The home list's bar: the search field with its clear button, the requests button while no
// request waits, settings and the own profile.
RowLayout {
    id: root
    property string query
    property bool showRequestsButton: true
    // The own profile once loaded: {userId, nickname, displayName, avatarId, images (the
    // account's avatar images, where the picture comes from)}; null before.
    property var profile: null
    signal queryEdited(string text)
    signal requestsClicked()
    signal settingsClicked()
    signal profileClicked()

    function focusSearch() { search.forceActiveFocus() }

    spacing: 4

    TextField {
        id: search
        objectName: "homeSearch"
        Layout.fillWidth: true
        placeholderText: "Поиск"
        text: root.query
        cursorDelegate: RestingCursor {}
        leftPadding: 40
        topPadding: 10
        bottomPadding: 10
        rightPadding: clear.visible ? 36 : 12
        background: Rectangle { radius: 20; color: Theme.surfaceVariant }
        onTextEdited: root.queryEdited(text)
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "\u{2315}"
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.titleLarge
        }
        AppToolButton {
            id: clear
            objectName: "homeSearchClear"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: root.query.length > 0
            text: "\u{2715}"
            ToolTip.visible: hovered
            ToolTip.text: "Очистить поиск"
            Accessible.name: "Очистить поиск"
            onClicked: root.queryEdited("")
        }
    }
    AppToolButton {
        objectName: "openRequests"
        visible: root.showRequestsButton
        text: "\u{2709}"
        font.pixelSize: Theme.titleLarge
        ToolTip.visible: hovered
        ToolTip.text: "Запросы в контакты"
        Accessible.name: "Запросы в контакты"
        onClicked: { root.forceActiveFocus(); root.requestsClicked() }
    }
    AppToolButton {
        objectName: "openSettings"
        text: "\u{2699}"
        font.pixelSize: Theme.titleLarge
        ToolTip.visible: hovered
        ToolTip.text: "Настройки"
        Accessible.name: "Настройки"
        onClicked: { root.forceActiveFocus(); root.settingsClicked() }
    }
    AppToolButton {
        objectName: "openProfile"
        ToolTip.visible: hovered
        ToolTip.text: "Мой профиль"
        Accessible.name: "Мой профиль"
        onClicked: { root.forceActiveFocus(); root.profileClicked() }
        contentItem: Item {
            implicitWidth: 40
            implicitHeight: 40
            Icon {
                anchors.centerIn: parent
                visible: root.profile === null
                name: "person"
                color: Theme.textOnSurface
            }
            UserAvatar {
                objectName: "profileAvatar"
                visible: root.profile !== null
                userId: root.profile ? root.profile.userId : ""
                nickname: root.profile ? root.profile.nickname : ""
                displayName: root.profile ? root.profile.displayName : ""
                avatarId: root.profile ? root.profile.avatarId : ""
                images: root.profile && root.profile.images ? root.profile.images : null
                size: 40
            }
        }
    }
}
