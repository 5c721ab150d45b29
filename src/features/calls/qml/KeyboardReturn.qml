import QtQuick

// Gives the keyboard back, once a call no longer covers the window, to the item that held it
// before the call showed (the chat's composer, the PIN pad): the call's own items had it
// meanwhile, and what lay beneath could not take it while the call was over it.
Item {
    id: root
    // A call covers the window.
    property bool covered: false
    // The last item that held the keyboard while nothing covered the window; none once it goes.
    property Item held: null
    readonly property Item focused: root.Window.activeFocusItem

    // A field that is disabled under the call hands the keyboard up to an item around it, maybe
    // before `covered` turns: that is no new place to return to.
    onFocusedChanged: {
        if (root.covered || !root.focused || root.encloses(root.focused, root.held))
            return
        root.held = root.focused
    }
    function encloses(outer, inner) {
        for (let p = inner; p; p = p.parent) {
            if (p === outer)
                return true
        }
        return false
    }
    onCoveredChanged: {
        if (!root.covered)
            Qt.callLater(root.giveBack)
    }
    function giveBack() {
        if (root.covered || !root.held || !root.held.visible || !root.held.enabled)
            return
        root.held.forceActiveFocus()
    }
}
