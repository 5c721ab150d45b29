import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The emoji picker: one tab per category, a grid of emoji under it; a tap closes the picker with
// that emoji, the close button and Escape without one. It opens at the button that asks for it
// (openAt), inside the window.
Dialog {
    id: root
    property var model // ChatComposerModel: its emojiCategories
    signal chosen(string emoji)

    objectName: "emojiPicker"
    modal: true
    width: Math.min(380, parent ? parent.width - 16 : 380)
    height: Math.min(380, parent ? parent.height - 16 : 380)
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        radius: 16
        color: Theme.surface
        border.color: Theme.surfaceVariant
    }

    // Above the opener with its left edges aligned, or below it when there is no room above.
    function openAt(opener) {
        const overlay = root.parent
        const at = opener.mapToItem(overlay, 0, 0)
        root.x = Math.max(8, Math.min(at.x, overlay.width - root.width - 8))
        const above = at.y - root.height - 8
        root.y = above >= 8 ? above
            : Math.max(8, Math.min(at.y + opener.height + 8, overlay.height - root.height - 8))
        root.open()
    }

    readonly property var categories: root.model ? root.model.emojiCategories : []

    header: RowLayout {
        spacing: 0
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            text: "Смайлики"
            font.pixelSize: Theme.titleMedium
            font.weight: Font.DemiBold
            color: Theme.textOnSurface
        }
        AppToolButton {
            objectName: "emojiPickerClose"
            text: "\u{2715}"
            Accessible.name: "Закрыть смайлики"
            ToolTip.visible: hovered
            ToolTip.text: "Закрыть смайлики"
            onClicked: root.close()
        }
    }

    contentItem: ColumnLayout {
        spacing: 0
        TabBar {
            id: tabs
            objectName: "emojiTabs"
            Layout.fillWidth: true
            currentIndex: 0
            background: null
            // More tabs than fit scroll inside the card instead of drawing past its edge.
            clip: true
            Repeater {
                model: root.categories
                AppTabButton {
                    required property var modelData
                    required property int index
                    objectName: "emojiTab" + index
                    text: modelData.name
                    width: implicitWidth
                }
            }
        }
        GridView {
            id: grid
            objectName: "emojiGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            readonly property int columns: Math.max(1, Math.ceil(width / 64))
            cellWidth: Math.floor(width / columns)
            cellHeight: 52
            model: root.categories.length > tabs.currentIndex
                ? root.categories[tabs.currentIndex].emoji : []
            ScrollBar.vertical: ScrollBar {}
            delegate: AppToolButton {
                required property string modelData
                required property int index
                objectName: "emojiCell" + index
                width: grid.cellWidth
                height: grid.cellHeight
                // A fixed size: the picker's emoji do not follow the text scale. The colour
                // font by name: emoji that text fonts also cover would come out as outlines.
                font.pixelSize: 26
                font.family: "Noto Color Emoji"
                text: modelData
                Accessible.name: "Вставить " + modelData
                onClicked: {
                    root.chosen(modelData)
                    root.close()
                }
            }
        }
    }
}
