import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A tool button (a symbol in a bar or a row) with the keyboard of AppButton: reached with Tab it
// draws a ring around itself, and it takes Enter as it takes Space.
ToolButton {
    id: root

    function press() {
        if (root.visible && root.enabled)
            root.clicked()
    }

    Keys.onReturnPressed: event => { root.press(); event.accepted = true }
    Keys.onEnterPressed: event => { root.press(); event.accepted = true }

    // On its own edge: tool buttons sit at the ends of bars and rows that clip what lies outside.
    FocusRing {
        cornerRadius: 6
        outset: 0
        shown: root.visualFocus
    }
}
