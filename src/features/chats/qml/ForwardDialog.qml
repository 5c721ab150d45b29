import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// Chooses the contact that messages are forwarded to: each contact that can be written to with
// its avatar and name. Closing it otherwise forwards nothing.
AppDialog {
    id: root
    property var model: null
    property bool chosen: false

    objectName: "forwardDialog"
    preferredWidth: 360
    padding: 8
    title: "Переслать"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: {
        if (!root.chosen && root.model)
            root.model.cancelForward()
    }

    Connections {
        target: root.model
        function onForwardOpened() {
            root.chosen = false
            root.open()
        }
    }

    contentItem: ListView {
        objectName: "forwardTargets"
        implicitHeight: Math.min(contentHeight, 400)
        clip: true
        model: root.model ? root.model.forwardTargets : []
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }
        delegate: ItemDelegate {
            id: option
            required property var modelData
            required property int index
            objectName: "forwardTarget-" + index
            width: ListView.view.width
            implicitHeight: 52
            contentItem: RowLayout {
                spacing: 12
                UserAvatar {
                    userId: option.modelData.id
                    nickname: option.modelData.nickname
                    displayName: option.modelData.displayName
                    avatarId: option.modelData.avatarId
                    size: 32
                }
                Label {
                    Layout.fillWidth: true
                    text: option.modelData.name
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.bodyLarge
                    color: Theme.textOnSurface
                    elide: Text.ElideRight
                }
            }
            onClicked: {
                root.chosen = true
                root.close()
                root.model.forwardTo(option.modelData.id)
            }
        }
    }
}
