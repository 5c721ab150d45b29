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
        if (root.focusedControl)
            root.interact()
    }
    Connections {
        target: root.focusedControl
        ignoreUnknownSignals: true
        function onPressed() { root.interact() }
        function onReleased() { root.interact() }
        function onClicked() { root.interact() }
    }

    Timer {
        id: hideTimer
        interval: root.hideDelay
        onTriggered: {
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
        Keys.priority: Keys.BeforeItem
        Keys.onPressed: event => {
            const hidden = !root.shownNow
            root.interact()
            event.accepted = hidden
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
