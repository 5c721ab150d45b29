import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A tab of a TabBar in the theme: the chosen one in the primary colour over a thick line.
// Reached with Tab it draws the ring every button draws, and Enter chooses it as Space does.
TabButton {
    id: root
    font.pixelSize: Theme.bodyMedium
    leftPadding: 12
    rightPadding: 12

    function choose(event) {
        event.accepted = true
        if (!root.enabled)
            return
        root.checked = true
        root.clicked()
    }
    Keys.onReturnPressed: event => root.choose(event)
    Keys.onEnterPressed: event => root.choose(event)

    // Inside the tab's own edge: the bar clips what lies outside it.
    FocusRing {
        cornerRadius: 8
        outset: -2
        shown: root.visualFocus
    }

    contentItem: Text {
        text: root.text
        color: root.checked ? Theme.primary : Theme.textOnSurfaceVariant
        font.pixelSize: root.font.pixelSize
        font.weight: root.checked ? Font.DemiBold : Font.Normal
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        // A label too wide for its share of the bar at a large text size shrinks before it loses
        // its end ("Входящие (12)" keeps its count).
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: Math.round(root.font.pixelSize * 0.7)
        elide: Text.ElideRight
    }
    background: Item {
        implicitHeight: 44
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: root.checked ? 3 : 1
            color: root.checked ? Theme.primary : Theme.surfaceVariant
        }
    }
}
