import QtQuick

// The bubble's outline: a rounded body with the small corner toward the sender where a run
// continues, and the tail on the last bubble of a run. The 7 px strip on the sender's side is the
// tail's room. Built from rectangles rather than painted, so that rows added to an open timeline
// and changes of the highlight always show.
Item {
    id: root
    property bool outgoing: false
    property bool tail: false
    property bool joinedAbove: false
    property color fill: "white"
    property color highlight: "transparent"

    readonly property real big: 18
    readonly property real small: 6
    readonly property real line: highlight.a > 0 ? 2 : 0

    Item {
        id: body
        x: root.outgoing ? 0 : 7
        width: root.width - 7
        height: root.height

        Rectangle {
            anchors.fill: parent
            radius: root.big
            color: root.fill
            border.width: root.line
            border.color: root.highlight
            antialiasing: true
        }

        // A corner of radius 6 laid over the body's round one. The patch is twice the corner's
        // size and clipped to it, so only its outer edges (and their outline) show.
        component Corner: Item {
            id: corner
            property bool atRight: false
            property bool atBottom: false
            width: root.big
            height: root.big
            x: atRight ? body.width - width : 0
            y: atBottom ? body.height - height : 0
            clip: true
            Rectangle {
                width: root.big * 2
                height: root.big * 2
                x: corner.atRight ? corner.width - width : 0
                y: corner.atBottom ? corner.height - height : 0
                radius: root.small
                color: root.fill
                border.width: root.line
                border.color: root.highlight
                antialiasing: true
            }
        }

        // The corner toward the sender at the bottom is always small; the top one where the run
        // continues from above.
        Corner { atRight: root.outgoing; atBottom: true }
        Corner { atRight: root.outgoing; visible: root.joinedAbove }
    }

    // The tail: a small triangle in the sender's strip, from the body's edge out to the corner.
    Item {
        visible: root.tail
        x: root.outgoing ? root.width - 7 : 0
        y: root.height - 9
        width: 7
        height: 9
        clip: true
        Rectangle {
            width: 13
            height: 13
            rotation: 45
            antialiasing: true
            color: root.fill
            x: (root.outgoing ? 0 : 7) - width / 2
            y: 9 - height / 2
        }
    }
}
