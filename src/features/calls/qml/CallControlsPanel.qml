import QtQuick

// Holds controls that may hide: while not shown they fade out and slide down out of view, take
// no pointer input, no keyboard focus and leave the accessibility tree; they come back when
// shown again, and take input once they are wholly back. The pointer's move on its way to a
// press shows hidden controls, and that press must not land on a control not yet in sight.
Item {
    id: root
    property bool shown: true
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    enabled: root.shown && root.opacity === 1 && slide.y === 0
    Accessible.ignored: !root.shown
    opacity: root.shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 180 } }

    Item {
        id: holder
        width: root.width
        height: root.height
        visible: root.opacity > 0
        transform: Translate {
            id: slide
            // Out of view below: one and a half times its own height.
            y: root.shown ? 0 : root.height * 1.5
            Behavior on y { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
        }
    }
}
