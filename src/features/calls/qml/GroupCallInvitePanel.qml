import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls
import App.Photos

// The full-window panel that invites one more contact into the running call: one tap invites,
// the controller's answer shows in the error colour, and a successful invitation goes back to
// the call. It draws nothing while the account is locked or the curtain is shown.
Rectangle {
    id: root
    objectName: "groupCallInvitePanel"
    required property GroupCallInviteModel inviteModel
    property QtObject avatarImages: null
    readonly property QtObject m: root.inviteModel
    // Back to the call.
    signal closed()

    color: Theme.background

    Connections {
        target: root.inviteModel
        function onCloseRequested() { root.closed() }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
    }

    ColumnLayout {
        visible: root.m.shown
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.margins: 20
        width: Math.min(560, root.width - 32)
        spacing: 10

        Label {
            objectName: "groupInviteHeading"
            Layout.fillWidth: true
            text: "Добавить участника"
            wrapMode: Text.Wrap
            font.pixelSize: Theme.titleLarge
            font.weight: Font.DemiBold
            color: Theme.textOnSurface
        }
        Label {
            Layout.fillWidth: true
            text: "Новый участник получит приглашение. Все собеседники должны быть взаимными контактами."
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
        }
        Label {
            objectName: "groupInviteError"
            Layout.fillWidth: true
            visible: root.m.errorText.length > 0
            text: root.m.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyMedium
            color: Theme.error
        }
        Label {
            objectName: "groupInviteFull"
            Layout.fillWidth: true
            visible: root.m.full
            text: "В звонке уже четыре участника."
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurface
        }
        BusyIndicator {
            objectName: "groupInviteLoading"
            Layout.alignment: Qt.AlignHCenter
            visible: root.m.loading
            running: visible
        }
        Label {
            objectName: "groupInviteFailed"
            Layout.fillWidth: true
            visible: root.m.failed
            text: "Не удалось загрузить контакты."
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurface
        }
        Label {
            objectName: "groupInviteNone"
            Layout.fillWidth: true
            visible: !root.m.loading && !root.m.failed && root.m.rows.length === 0
            text: "Нет доступных контактов для приглашения."
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
        }
        ListView {
            objectName: "groupInviteList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.m.rows
            ScrollBar.vertical: ScrollBar { }
            delegate: ItemDelegate {
                id: row
                required property var modelData
                objectName: "groupInviteRow-" + row.modelData.id
                width: ListView.view.width
                enabled: root.m.enabled
                onClicked: root.m.invite(row.modelData.id)
                background: Rectangle {
                    radius: 12
                    color: row.hovered ? Theme.surfaceVariant : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 12
                    opacity: row.enabled ? 1 : 0.45
                    UserAvatar {
                        userId: row.modelData.id
                        nickname: row.modelData.nickname
                        displayName: row.modelData.displayName
                        avatarId: row.modelData.avatarId
                        images: root.avatarImages
                        size: 44
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: Theme.bodyLarge
                        color: Theme.textOnSurface
                    }
                    CallIcon {
                        name: "personAdd"
                        size: 20
                        color: Theme.primary
                    }
                }
            }
        }
        Item {
            Layout.fillHeight: true
            visible: root.m.rows.length === 0
        }
        TextButton {
            objectName: "groupInviteBack"
            Layout.alignment: Qt.AlignHCenter
            text: "Вернуться к звонку"
            onClicked: root.closed()
        }
    }
}
