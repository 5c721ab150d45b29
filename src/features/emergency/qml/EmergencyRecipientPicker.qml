import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Emergency
import App.Photos

// The contacts that may be added as recipients, searched by name or nickname.
AppDialog {
    id: root
    objectName: "emergencyPicker"
    required property EmergencyRecipientPickerModel pickerModel
    property QtObject avatarImages: null
    property bool shown: false
    signal picked(string id)
    signal dismissed()

    title: "Добавить получателя"
    preferredWidth: 480
    visible: root.shown
    onClosed: if (root.shown) root.dismissed()

    contentItem: ColumnLayout {
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            AppTextField {
                id: search
                objectName: "emergencyPickerSearch"
                Layout.fillWidth: true
                focus: true
                placeholderText: "\u{1F50D} Имя или ник контакта"
                text: root.pickerModel.search
                onTextEdited: root.pickerModel.search = search.text
            }
            TextButton {
                objectName: "emergencyPickerClear"
                visible: search.text.length > 0
                text: "\u2715"
                ToolTip.visible: hovered
                ToolTip.text: "Очистить поиск"
                onClicked: { search.text = ""; root.pickerModel.search = "" }
            }
        }
        Label {
            objectName: "emergencyPickerEmpty"
            visible: text.length > 0
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.textOnSurfaceVariant
            text: root.pickerModel.emptyText
        }
        ListView {
            id: list
            objectName: "emergencyPickerList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 360)
            clip: true
            model: root.pickerModel
            onMovementStarted: search.focus = false
            delegate: ItemDelegate {
                id: row
                required property string recipientId
                required property string title
                required property string subtitle
                required property bool choosable
                required property string nickname
                required property string displayName
                required property string avatarId
                objectName: "pick-recipient-" + row.recipientId
                width: ListView.view.width
                enabled: row.choosable
                onClicked: root.picked(row.recipientId)
                contentItem: RowLayout {
                    spacing: 12
                    UserAvatar {
                        userId: row.recipientId
                        nickname: row.nickname
                        displayName: row.displayName
                        avatarId: row.avatarId
                        images: root.avatarImages
                        size: 36
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                            color: Theme.textOnSurface
                            opacity: row.enabled ? 1 : 0.5
                            text: row.title
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: text.length > 0
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            color: Theme.textOnSurfaceVariant
                            text: row.subtitle
                        }
                    }
                    // A button of its own, so that Tab reaches it from the search field.
                    AppToolButton {
                        objectName: "pick-recipient-add-" + row.recipientId
                        visible: row.choosable
                        text: "+"
                        font.pixelSize: 22
                        palette.buttonText: Theme.primary
                        ToolTip.visible: hovered
                        ToolTip.text: "Добавить получателя"
                        Accessible.name: "Добавить получателя"
                        onClicked: root.picked(row.recipientId)
                    }
                }
            }
        }
    }
}
