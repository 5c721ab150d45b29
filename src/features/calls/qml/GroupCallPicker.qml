import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls
import App.Photos

// The dialog that starts a group call with two or three contacts that can message, with or
// without video. Only "Позвонить" starts it.
AppDialog {
    id: root
    objectName: "groupCallPicker"
    required property GroupCallPickerModel pickerModel
    property QtObject avatarImages: null
    readonly property QtObject m: root.pickerModel

    title: "Групповой звонок"
    preferredWidth: 420

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: "Выберите двух или трёх собеседников. Все участники должны быть взаимными контактами."
            wrapMode: Text.Wrap
            color: Theme.textOnSurfaceVariant
        }
        ListView {
            objectName: "groupCallPickerList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(360, contentHeight)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.m.rows
            ScrollBar.vertical: ScrollBar { }
            delegate: ItemDelegate {
                id: row
                required property var modelData
                objectName: "groupCallPickerRow-" + row.modelData.id
                width: ListView.view.width
                enabled: row.modelData.enabled
                onClicked: root.m.toggle(row.modelData.id)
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
                        color: Theme.textOnSurface
                    }
                    AppCheckBox {
                        objectName: "groupCallPickerCheck"
                        checked: row.modelData.checked
                        enabled: row.enabled
                        onClicked: root.m.toggle(row.modelData.id)
                    }
                }
            }
        }
        AppSwitch {
            objectName: "groupCallPickerVideo"
            Layout.fillWidth: true
            text: "С видео"
            checked: root.m.video
            onToggled: root.m.video = checked
        }
    }

    footer: DialogButtons {
        TextButton {
            objectName: "groupCallPickerCancel"
            text: "Отмена"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "groupCallPickerCall"
            text: "Позвонить"
            enabled: root.m.canCall
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: root.m.call()
}
