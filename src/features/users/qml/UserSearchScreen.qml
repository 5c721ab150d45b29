import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos
import App.Users

// Finds accounts by the beginning of their nickname. Each found user gets the action its
// relationship calls for; the pages and the dialog it opens are the host's, and when they close
// the host calls `searchAgain` so the relationships come fresh from the server.
Page {
    id: root
    objectName: "userSearchScreen"
    required property UserSearchScreenModel screenModel
    // The account's avatar pictures, which the photos area keeps; none: initials only.
    property QtObject avatarImages: null
    signal back()
    signal chatRequested(var user)
    signal requestsRequested()
    signal sendRequestRequested(var user)

    function searchAgain() { root.screenModel.search() }

    background: Rectangle { color: Theme.background }
    // The nickname takes the keyboard whenever the page comes to the front.
    StackView.onActivated: field.focusInput()

    Connections {
        target: root.screenModel
        function onNotice(text) { notice.show(text) }
    }

    // Escape goes back, as the arrow does.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    header: PageHeader {
        id: header
        title: "Поиск пользователей"
        backName: "userSearchBack"
        onBackClicked: root.back()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        width: Math.min(root.width - 32, 640)
        spacing: 12

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 640
            Layout.fillWidth: true
            spacing: 8
            FormField {
                id: field
                objectName: "nickname"
                Layout.fillWidth: true
                label: "Ник"
                placeholder: "Nik"
                maximumLength: 31
                text: root.screenModel.query
                onEdited: value => root.screenModel.query = value
                onAccepted: { root.forceActiveFocus(); root.screenModel.search() }
                Label {
                    objectName: "nicknameCounter"
                    Layout.alignment: Qt.AlignRight
                    text: root.screenModel.query.length + "/31"
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                }
            }
            FilledButton {
                objectName: "searchButton"
                Layout.alignment: Qt.AlignVCenter
                text: "\u{2315}  Найти"
                enabled: !root.screenModel.busy
                onClicked: { root.forceActiveFocus(); root.screenModel.search() }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 640
            Layout.alignment: Qt.AlignHCenter

            BusyIndicator {
                objectName: "searchBusy"
                anchors.centerIn: parent
                visible: root.screenModel.busy
                running: visible
            }
            Text {
                objectName: "searchMessage"
                anchors.centerIn: parent
                width: parent.width
                visible: root.screenModel.errorText.length > 0 || root.screenModel.hint.length > 0
                text: root.screenModel.errorText.length > 0 ? root.screenModel.errorText : root.screenModel.hint
                color: root.screenModel.errorText.length > 0 ? Theme.error : Theme.textOnSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodyLarge
            }
            ListView {
                objectName: "searchResults"
                anchors.fill: parent
                clip: true
                model: root.screenModel.results
                delegate: FoundUserLine {
                    width: ListView.view.width
                    avatarImages: root.avatarImages
                    onActivated: (action, user) => {
                        if (action === "unblock") root.screenModel.unblock(user.id)
                        else if (action === "chat") root.chatRequested(user)
                        else if (action === "request") root.sendRequestRequested(user)
                        else root.requestsRequested()
                    }
                }
                footer: Item {
                    width: ListView.view.width
                    height: root.screenModel.hasMore ? moreNote.implicitHeight + 24 : 0
                    Text {
                        id: moreNote
                        objectName: "searchMore"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        visible: root.screenModel.hasMore
                        text: "Показаны первые 20 пользователей. Уточните ник, чтобы сузить поиск."
                        color: Theme.textOnSurfaceVariant
                        font.pixelSize: Theme.bodyMedium
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    TransientNotice { id: notice; objectName: "searchNotice" }
}
