import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// What every button of the application does with the keyboard: reached with Tab it draws a ring
// around itself, and it takes Enter as it takes Space. The shape and colours are the derived
// button's.
Button {
    id: root
    // The ring's corner radius; the derived pills are round at their ends.
    property real focusRadius: height / 2

    // As a click would, and only where a click would land.
    function press() {
        if (root.visible && root.enabled)
            root.clicked()
    }

    Keys.onReturnPressed: event => { root.press(); event.accepted = true }
    Keys.onEnterPressed: event => { root.press(); event.accepted = true }

    FocusRing {
        cornerRadius: root.focusRadius
        shown: root.visualFocus
    }
}
