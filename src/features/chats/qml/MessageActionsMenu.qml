import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The actions of one message: a bottom sheet after a long press, a pop-up at the pointer after a
// secondary click (a global point). While the chat is writable the reaction row comes first.
// Opens when the model asks (ChatMessageActions.openActions) and hands the choice back to it.
// It also holds the forward and deletion dialogs, which the menu and the selection bar open.
Item {
    id: root
    property var model: null
    // The open menu's message and rows ({value, label, icon}).
    property string messageId
    property var actions: []
    property bool atPoint: false
    property string ownReaction
    readonly property bool opened: menu.opened

    function openFor(id, position, hasPosition) {
        if (root.model)
            root.model.openActions(id, position, hasPosition)
    }

    // The keyboard to the entry `delta` away from the one holding it, or to the first or last.
    function step(delta) {
        const count = entries.count
        if (count === 0)
            return
        let at = -1
        for (let i = 0; i < count; ++i) {
            if (entries.itemAt(i).activeFocus)
                at = i
        }
        const next = at < 0 ? (delta > 0 ? 0 : count - 1)
                            : Math.max(0, Math.min(count - 1, at + delta))
        entries.itemAt(next).forceActiveFocus(Qt.TabFocusReason)
    }

    // The entry that holds the keyboard scrolls into the menu's view.
    function reveal(entry) {
        const top = entry.mapToItem(column, 0, 0).y
        if (top < list.contentY)
            list.contentY = top
        else if (top + entry.height > list.contentY + list.height)
            list.contentY = top + entry.height - list.height
    }

    function choose(value) {
        const id = root.messageId
        menu.close()
        root.model.choose(id, value)
    }

    Connections {
        target: root.model
        function onActionsOpened(id, actions, position, hasPosition) {
            root.messageId = id
            root.actions = actions
            root.atPoint = hasPosition
            root.ownReaction = root.model.ownReaction(id)
            const overlay = menu.parent
            if (hasPosition) {
                const p = overlay.mapFromGlobal(position.x, position.y)
                menu.width = 280
                // Bound to the height the new rows give: they are laid out after this runs.
                menu.x = Math.max(8, Math.min(p.x, overlay.width - menu.width - 8))
                menu.y = Qt.binding(() => Math.max(8, Math.min(p.y, overlay.height - menu.height - 8)))
            } else {
                menu.width = Math.min(overlay.width, 560)
                menu.x = (overlay.width - menu.width) / 2
                menu.y = Qt.binding(() => overlay.height - menu.height)
            }
            // Each opening starts with no entry held: Down takes the first.
            list.focus = true
            menu.open()
        }
    }

    Popup {
        id: menu
        objectName: "messageActionsPopup"
        parent: Overlay.overlay
        modal: true
        focus: true
        padding: root.atPoint ? 4 : 8
        height: Math.min(implicitHeight, parent ? (root.atPoint ? parent.height - 16 : parent.height * 0.8) : implicitHeight)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle {
            color: Theme.surface
            radius: 12
            border.color: root.atPoint ? Theme.surfaceVariant : "transparent"
            Rectangle { // square lower corners of the sheet
                visible: !root.atPoint
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                height: 12
                color: Theme.surface
            }
        }

        contentItem: Flickable {
            id: list
            objectName: "messageActionsMenu"
            // Holds the keyboard when the menu opens: Up and Down (and Tab) walk the entries.
            focus: true
            Keys.onDownPressed: root.step(1)
            Keys.onUpPressed: root.step(-1)
            implicitHeight: column.implicitHeight
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { }

            ColumnLayout {
                id: column
                width: parent.width
                spacing: 0

                Rectangle { // the sheet's handle
                    visible: !root.atPoint
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 8
                    width: 32
                    height: 4
                    radius: 2
                    color: Theme.outline
                }
                ReactionRow {
                    visible: root.model !== null && root.model.writable
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    Layout.bottomMargin: 4
                    reactions: root.model ? root.model.reactions : []
                    ownReaction: root.ownReaction
                    onPicked: emoji => root.choose("react:" + emoji)
                }
                Repeater {
                    id: entries
                    model: root.actions
                    ItemDelegate {
                        id: entry
                        required property var modelData
                        objectName: "messageAction-" + modelData.value
                        Layout.fillWidth: true
                        implicitHeight: 48
                        // Only keys hand the keyboard to an entry: a press that ends off the menu
                        // must not leave an entry that Enter would choose unseen.
                        focusPolicy: Qt.TabFocus
                        // Set, not inherited: inside a popup the entries take no hover otherwise.
                        hoverEnabled: true
                        Keys.onReturnPressed: entry.clicked()
                        Keys.onEnterPressed: entry.clicked()
                        onActiveFocusChanged: if (activeFocus) root.reveal(entry)
                        // The entry under the pointer stands out, the keyboard's more strongly,
                        // whatever way the keyboard came back to it (the window's own return too).
                        background: Rectangle {
                            objectName: "messageActionHighlight"
                            radius: 8
                            color: entry.down || entry.activeFocus ? Theme.primaryContainer
                                                                   : Theme.surfaceVariant
                            visible: entry.down || entry.hovered || entry.activeFocus
                        }
                        contentItem: RowLayout {
                            spacing: 16
                            ActionIcon {
                                name: entry.modelData.icon
                                size: 20
                                color: entry.modelData.value === "delete" ? Theme.error
                                                                          : Theme.textOnSurfaceVariant
                            }
                            Label {
                                Layout.fillWidth: true
                                text: entry.modelData.label
                                color: entry.modelData.value === "delete" ? Theme.error
                                                                          : Theme.textOnSurface
                                font.pixelSize: Theme.bodyLarge
                                elide: Text.ElideRight
                            }
                        }
                        onClicked: root.choose(entry.modelData.value)
                    }
                }
            }
        }
    }

    ForwardDialog { model: root.model }
    DeleteMessagesDialog { model: root.model }
}
