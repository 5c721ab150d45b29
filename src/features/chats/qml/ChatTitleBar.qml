import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// The chat's title bar: the peer's avatar, name and nickname (or "печатает…"), and the call,
// search, timer, safety-code and refresh controls. Below 680 px, or with text scaled above 1.25,
// the video, timer, safety and refresh controls move into the "Ещё" menu.
Rectangle {
    id: root
    required property var screenModel
    property bool showBack: false
    property real textScale: Theme.textScale
    readonly property var chat: screenModel.chat
    readonly property bool narrow: width < 680 || textScale > 1.25
    signal back()
    signal searchRequested()
    signal timerRequested()
    signal safetyRequested()
    signal refreshRequested()
    signal avatarTapped()

    objectName: "chatTitleBar"
    implicitHeight: 72
    color: Theme.surface

    // A row of the "Ещё" menu in the theme's colours, plainly dimmed while it can do nothing
    // (calls before they are available, the safety code before a session).
    component MoreEntry: MenuItem {
        id: entry
        contentItem: Label {
            text: entry.text
            color: entry.enabled ? Theme.textOnSurface : Theme.outline
            opacity: entry.enabled ? 1 : 0.6
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: entry.highlighted && entry.enabled ? Theme.surfaceVariant : "transparent"
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 4

        AppToolButton {
            objectName: "chatBack"
            visible: root.showBack
            text: "\u{2190}"
            onClicked: root.back()
        }
        UserAvatar {
            objectName: "chatAvatar"
            Layout.leftMargin: 4
            size: 38
            userId: root.screenModel.peerId
            nickname: root.screenModel.nickname
            displayName: root.screenModel.displayName
            avatarId: root.screenModel.avatarId
            images: root.screenModel.avatarImages
            MouseArea {
                objectName: "chatAvatarTap"
                anchors.fill: parent
                enabled: root.screenModel.avatarViewable
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: root.avatarTapped()
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            spacing: 0
            Label {
                objectName: "chatTitle"
                Layout.fillWidth: true
                text: root.screenModel.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.titleMedium
                font.weight: Font.DemiBold
                color: Theme.textOnSurface
            }
            Label {
                objectName: "chatSubtitle"
                Layout.fillWidth: true
                text: root.screenModel.typing ? "печатает…" : "@" + root.screenModel.nickname
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.labelSize
                color: root.screenModel.typing ? Theme.primary : Theme.textOnSurfaceVariant
            }
        }
        ChatToolButton {
            objectName: "chatCall"
            glyph: "phone"
            tip: "Позвонить"
            enabled: root.screenModel.callsAvailable && root.chat.canSend
            onClicked: root.screenModel.startCall(false)
        }
        ChatToolButton {
            objectName: "chatVideo"
            visible: !root.narrow
            glyph: "video"
            tip: "Видеозвонок"
            enabled: root.screenModel.callsAvailable && root.chat.canSend
            onClicked: root.screenModel.startCall(true)
        }
        ChatToolButton {
            objectName: "chatSearch"
            glyph: "search"
            tip: "Поиск"
            onClicked: root.searchRequested()
        }
        ChatToolButton {
            objectName: "chatTimer"
            visible: !root.narrow
            glyph: "timer"
            filled: root.chat.ttl > 0
            tip: "Исчезающие сообщения"
            enabled: root.chat.writable === true
            onClicked: root.timerRequested()
        }
        ChatToolButton {
            objectName: "chatSafety"
            visible: !root.narrow
            glyph: "shield"
            filled: root.chat.verified === true
            tip: "Код безопасности"
            enabled: root.chat.safetyAvailable === true
            onClicked: root.safetyRequested()
        }
        ChatToolButton {
            objectName: "chatRefresh"
            visible: !root.narrow
            glyph: "refresh"
            tip: "Обновить сообщения"
            enabled: !root.chat.showProgress
            onClicked: root.refreshRequested()
        }
        ChatToolButton {
            objectName: "chatMore"
            visible: root.narrow
            glyph: "more"
            tip: "Ещё"
            onClicked: moreMenu.open()
            AppMenu {
                id: moreMenu
                objectName: "chatMoreMenu"
                y: parent.height
                MoreEntry {
                    objectName: "chatMenuVideo"
                    text: "Видеозвонок"
                    enabled: root.screenModel.callsAvailable && root.chat.canSend
                    onTriggered: root.screenModel.startCall(true)
                }
                MoreEntry {
                    id: timerItem
                    objectName: "chatMenuTimer"
                    enabled: root.chat.writable === true
                    onTriggered: root.timerRequested()
                    contentItem: Column {
                        Label {
                            text: "Исчезающие сообщения"
                            color: timerItem.enabled ? Theme.textOnSurface : Theme.outline
                        }
                        Label {
                            objectName: "chatMenuTimerLabel"
                            text: root.chat.timerLabel !== undefined ? root.chat.timerLabel : ""
                            font.pixelSize: Theme.labelSize
                            color: Theme.textOnSurfaceVariant
                        }
                    }
                }
                MoreEntry {
                    objectName: "chatMenuSafety"
                    text: "Код безопасности"
                    enabled: root.chat.safetyAvailable === true
                    onTriggered: root.safetyRequested()
                }
                MoreEntry {
                    objectName: "chatMenuRefresh"
                    text: "Обновить сообщения"
                    enabled: !root.chat.showProgress
                    onTriggered: root.refreshRequested()
                }
            }
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.surfaceVariant
    }
}
