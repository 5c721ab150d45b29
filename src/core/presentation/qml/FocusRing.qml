import QtQuick
import Vesk.Presentation

// The ring a control reached with Tab draws around itself. It lies outside the control's own
// shape, so that a filled control shows it as well as a flat one.
Rectangle {
    id: root
    // The corner radius of the control it surrounds.
    property real cornerRadius: parent ? parent.height / 2 : 0
    property bool shown: false

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -4
    z: 1
    radius: root.cornerRadius + 4
    color: "transparent"
    border.width: 2
    border.color: Theme.dark ? Theme.textOnSurface : Theme.primary
    visible: root.shown
}
