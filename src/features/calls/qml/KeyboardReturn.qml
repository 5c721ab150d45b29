import QtQuick
import QtQuick.Templates as T

// Gives the keyboard back, once no call covers the window, to the item that held it before the
// call showed (the chat's composer, the PIN pad): the call's own items had it meanwhile, and what
// lay beneath could not take it while the call was over it. One for every call screen of the
// window: a one-to-one call that grows into a group call hands the window from one screen to the
// other, and the keyboard goes back only after the last.
Item {
    id: root
    objectName: "keyboardReturn"
    // A call covers the window.
    property bool covered: false
    // The call screens' layers: nothing in them is a place to return to, nor anything around
    // them. The ringing banner leaves the window uncovered, and its button reached with Tab goes
    // with it; kept, it would be "given back" after every later call.
    property list<Item> layers
    // The last item that held the keyboard while nothing covered the window; none once it goes.
    property Item held: null
    // The last of them outside the popups: the menu that placed the call (the chat's "⋮" in a
    // narrow window) takes the keyboard and goes, and the keys go back to what had them before
    // the menu opened.
    property Item heldInWindow: null
    readonly property Item focused: root.Window.activeFocusItem
    readonly property Item popups: T.Overlay.overlay

    // A field that is disabled under the call hands the keyboard up to an item around it, maybe
    // before `covered` turns: that is no new place to return to. Nor is a button, clicked or
    // reached with Tab (the chat's call button pressed with Enter): the typing was elsewhere, and
    // goes on there. Kept, the keys went to the button after every later call.
    onFocusedChanged: {
        if (root.covered || !root.focused || root.encloses(root.focused, root.held)
                || root.button(root.focused) || root.callItem(root.focused))
            return
        root.held = root.focused
        if (!root.encloses(root.popups, root.focused))
            root.heldInWindow = root.focused
    }
    function callItem(item) {
        for (let i = 0; i < root.layers.length; ++i) {
            const layer = root.layers[i]
            if (root.encloses(layer, item) || root.encloses(item, layer))
                return true
        }
        return false
    }
    function encloses(outer, inner) {
        for (let p = inner; p; p = p.parent) {
            if (p === outer)
                return true
        }
        return false
    }
    function button(item) {
        return item instanceof T.AbstractButton
    }
    onCoveredChanged: {
        if (!root.covered)
            Qt.callLater(root.giveBack)
    }
    // A call's item that has the keyboard while nothing covers the window (the ringing banner's
    // button reached with Tab) keeps it when it hides: the keys go back as after a call.
    readonly property bool stranded: !root.covered && !!root.focused && !root.focused.visible
        && root.callItem(root.focused)
    onStrandedChanged: {
        if (root.stranded)
            Qt.callLater(root.giveBack)
    }
    function usable(item) {
        return !!item && item.visible && item.enabled
    }
    function giveBack() {
        if (root.covered)
            return
        const back = root.usable(root.held) ? root.held : root.heldInWindow
        if (root.usable(back))
            back.forceActiveFocus()
    }
}
