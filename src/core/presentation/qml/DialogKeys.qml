import QtQuick

// Enter and Escape of a dialog or of a page that asks for a decision. Enter in a one-line field
// goes on to the next field shown, and from the last one (or from anywhere else in `scope`)
// presses `acceptButton`; a focused button takes Enter itself. Escape presses `rejectButton`.
// Shortcuts, not key handlers: the fields and buttons are the screen's own, a handler would have
// to sit on each, and a screen nobody clicked yet holds no keyboard focus. They stand still while
// a popup opened over the screen holds the keyboard, so the fields of `scope` never see Enter
// meanwhile: their own `accepted` is not emitted.
QtObject {
    id: root
    // Everything the keys act on: a dialog's popup item, or the page.
    property Item scope: null
    // Where the fields are looked for, in layout order; the scope itself when none.
    property Item fieldScope: root.scope
    property bool active: true
    property Item acceptButton: null
    property Item rejectButton: null
    // Shown and taking input: a page under another, or a screen under a call, takes no keys.
    readonly property bool shown: !!root.scope && root.scope.visible && root.scope.enabled

    // The fields that can be typed into, in the order they are laid out.
    function fields() {
        const found = []
        // Depth first; children pushed last to first so that the first comes out first.
        const pending = root.fieldScope ? [root.fieldScope] : []
        while (pending.length > 0) {
            const item = pending.pop()
            if (!item || !item.visible || !item.enabled)
                continue
            // Text inputs and text areas: the items with a cursor that can be typed into.
            if (item !== root.fieldScope && item.cursorPosition !== undefined
                    && item.readOnly === false) {
                found.push(item)
                continue
            }
            for (let i = item.children.length - 1; i >= 0; --i)
                pending.push(item.children[i])
        }
        return found
    }

    function holds(item) {
        for (let p = item; p; p = p.parent) {
            if (p === root.scope)
                return true
        }
        return false
    }

    function pressed(button) {
        if (button && button.visible && button.enabled)
            button.clicked()
    }

    function enterPressed() {
        const focused = root.scope ? root.scope.Window.activeFocusItem : null
        if (focused && root.holds(focused)) {
            // A button: the one with the keyboard, not the screen's; one that hid while it held
            // the keyboard (a call's hang-up under its ended screen) keeps it, but is not there.
            if (typeof focused.toggle === "function" && focused.clicked !== undefined
                    && focused.visible) {
                root.pressed(focused)
                return
            }
            const shown = root.fields()
            const at = shown.indexOf(focused)
            if (at >= 0 && at + 1 < shown.length) {
                shown[at + 1].forceActiveFocus()
                return
            }
        }
        root.pressed(root.acceptButton)
    }

    readonly property Shortcut enterKey: Shortcut {
        sequences: ["Return", "Enter"]
        // A field of several lines keeps Enter for its line breaks.
        enabled: root.active && root.shown && !!root.acceptButton && root.acceptButton.visible
            && !(root.scope.Window.activeFocusItem
                 && root.scope.Window.activeFocusItem.textDocument !== undefined)
        onActivated: root.enterPressed()
    }
    readonly property Shortcut escapeKey: Shortcut {
        sequence: StandardKey.Cancel
        enabled: root.active && root.shown && !!root.rejectButton && root.rejectButton.visible
        onActivated: root.pressed(root.rejectButton)
    }
}
