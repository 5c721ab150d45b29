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

    FocusRing {
        cornerRadius: 8
        shown: root.visualFocus
    }
}
