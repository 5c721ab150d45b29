import QtQuick
import QtQuick.Window

// Wraps the call screen and says whether its controls show: while `autoHide` holds they hide
// after `hideDelay` without input, and any pointer movement, press, scroll, hover or key shows
// them again. The whole area takes part, also where nothing is drawn. A key that only shows the
// controls goes no further.
FocusScope {
    id: root
    property bool autoHide: false
    property bool accessible: false
    property int hideDelay: 4000
    readonly property bool controlsVisible: root.shownNow
    default property alias content: holder.data

    property bool shownNow: true
    Accessible.name: "Call controls"

    function restart() {
        hideTimer.stop()
        root.shownNow = true
        if (root.autoHide && !root.accessible)
            hideTimer.start()
    }
    function interact() { root.restart() }

    onAutoHideChanged: root.restart()
    onAccessibleChanged: root.restart()
    Component.onCompleted: {
        root.restart()
        Qt.callLater(() => keyboard.forceActiveFocus())
    }

    // Keys a control takes never come up to the catcher: Tab moving the keyboard onto a control
    // and a focused button pressed by its keys count as input too. Hiding takes the keyboard to
    // the catcher, so a hidden control never gets here on a key.
    readonly property Item focusedControl: {
        const focused = root.Window.activeFocusItem
        if (!focused || focused === keyboard)
            return null
        for (let up = focused.parent; up; up = up.parent) {
            if (up === root)
                return focused
        }
        return null
    }
    onFocusedControlChanged: {
        if (root.focusedControl) {
            root.lastControl = root.focusedControl
            root.interact()
        }
    }
    // Tab past the last control (or Shift+Tab before the first) comes round through the window,
    // whose keyboard lands on the catcher: a stop that draws nothing. It goes on to the control
    // beyond it, the first or the last.
    property Item lastControl: null
    function passOn() {
        const from = root.lastControl
        if (!keyboard.activeFocus || !root.shownNow || !from)
            return
        const first = keyboard.nextItemInFocusChain(true)
        const last = keyboard.nextItemInFocusChain(false)
        if (from === last && first && first !== keyboard)
            first.forceActiveFocus(Qt.TabFocusReason)
        else if (from === first && last && last !== keyboard)
            last.forceActiveFocus(Qt.BacktabFocusReason)
    }
    Connections {
        target: root.focusedControl
        ignoreUnknownSignals: true
        function onPressed() { root.interact() }
        function onReleased() { root.interact() }
        function onClicked() { root.interact() }
    }

    // The control that had the keyboard when they hid gets it back, with its ring, once a key
    // has shown them again and they take input: someone working them with keys keeps their place.
    property Item returnTo: null
    property int returnReason: Qt.OtherFocusReason
    property bool returning: false
    function giveBack() {
        const back = root.returnTo
        if (!root.returning || !back)
            return
        if (root.focusedControl || !root.shownNow) {
            root.returning = false
            return
        }
        if (back.visible && back.enabled) {
            root.returning = false
            back.forceActiveFocus(root.returnReason)
        }
    }
    readonly property bool returnReady: root.returning && !!root.returnTo && root.returnTo.visible
        && root.returnTo.enabled
    onReturnReadyChanged: if (root.returnReady) Qt.callLater(root.giveBack)

    Timer {
        id: hideTimer
        interval: root.hideDelay
        onTriggered: {
            const had = root.focusedControl
            root.returnTo = had
            root.returnReason = had && had.focusReason !== undefined ? had.focusReason
                                                                     : Qt.OtherFocusReason
            root.returning = false
            root.lastControl = null
            keyboard.forceActiveFocus()
            root.shownNow = false
        }
    }

    Item {
        id: keyboard
        objectName: "callKeyboard"
        anchors.fill: parent
        focus: true
        Accessible.name: "Call keyboard"
        onActiveFocusChanged: if (activeFocus) root.passOn()
        Keys.priority: Keys.BeforeItem
        Keys.onPressed: event => {
            const hidden = !root.shownNow
            root.interact()
            event.accepted = hidden
            if (hidden && root.returnTo) {
                root.returning = true
                root.giveBack()
            }
        }
        Item {
            id: holder
            anchors.fill: parent
        }
    }

    // Watchers over everything: they see the input without taking it from the controls. A
    // hover handler, unlike a hovering mouse area, leaves the hover to the buttons below, so
    // their tooltips show. The window repeats the pointer's last place after every frame that
    // moved something: only a real move counts, or the sliding controls would keep themselves up.
    HoverHandler {
        id: hover
        property point last: Qt.point(-1, -1)
        onPointChanged: {
            const at = hover.point.scenePosition
            if (at.x === hover.last.x && at.y === hover.last.y)
                return
            hover.last = at
            root.interact()
        }
        onHoveredChanged: root.interact()
    }
    PointHandler {
        acceptedButtons: Qt.AllButtons
        onActiveChanged: root.interact()
    }
    WheelHandler {
        onWheel: root.interact()
    }
}
