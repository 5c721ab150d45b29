import QtQuick
import Vesk.Presentation

// The text cursor of our fields. It blinks while the user works in the field and then rests,
// drawn, as desktop toolkits do: every blink repaints the window, which an idle program with a
// chat open must not do for ever.
Rectangle {
    id: root
    objectName: "restingCursor"
    // The field that made this cursor is its parent.
    readonly property Item field: parent
    // How long after the last keystroke, move or focus the cursor still blinks.
    property int restAfter: 10000
    property bool lit: true

    width: 2
    color: Theme.textOnSurface
    // Only the field that has the keyboard shows a cursor, and none over a selection.
    visible: root.field && root.field.activeFocus && !root.field.readOnly
        && root.field.selectionStart === root.field.selectionEnd
    opacity: root.lit ? 1 : 0

    function wake() {
        root.lit = true
        // A read-only field shows no cursor of its own; this one does not wake it either.
        const working = root.field && root.field.activeFocus && !root.field.readOnly
            && Qt.styleHints.cursorFlashTime > 0
        if (working) {
            root.field.cursorVisible = true
            blink.restart()
            rest.restart()
        } else {
            blink.stop()
            rest.stop()
        }
    }

    Timer {
        id: blink
        objectName: "cursorBlink"
        interval: Math.max(1, Qt.styleHints.cursorFlashTime / 2)
        repeat: true
        onTriggered: root.lit = !root.lit
    }
    Timer {
        id: rest
        interval: root.restAfter
        onTriggered: {
            blink.stop()
            root.lit = true
            // The field's own blink goes on under a delegate and repaints a field of several
            // lines each time; this cursor stays drawn, and the field keeps the keyboard.
            if (root.field)
                root.field.cursorVisible = false
        }
    }
    Connections {
        target: root.field
        function onActiveFocusChanged() { root.wake() }
        function onCursorPositionChanged() { root.wake() }
        function onTextChanged() { root.wake() }
    }
    Component.onCompleted: root.wake()
}
