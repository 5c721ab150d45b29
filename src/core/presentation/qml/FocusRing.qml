import QtQuick
import Vesk.Presentation

// The ring a control reached with Tab draws around itself. It lies outside the control's own
// shape, so that a filled control shows it as well as a flat one.
Rectangle {
    id: root
    // The corner radius of the control it surrounds.
    property real cornerRadius: parent ? parent.height / 2 : 0
    // How far it stands outside the control.
    property real outset: 4
    property bool shown: false

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -root.outset
    z: 1
    radius: root.cornerRadius + root.outset
    color: "transparent"
    border.width: 2
    border.color: Theme.dark ? Theme.textOnSurface : Theme.primary
    visible: root.shown
}
