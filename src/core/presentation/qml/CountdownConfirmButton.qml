import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A destructive button that unlocks itself only after a ten-second countdown, which starts anew
// each time the button is shown: a confirmation made once and opened many times counts every time.
AppButton {
    id: root
    font.pixelSize: Theme.bodyMedium
    property string label
    // Milliseconds per counted second; tests shorten it.
    property int tickInterval: 1000
    property int remaining: 10

    signal confirmed()

    enabled: remaining === 0
    // Clear of the round ends.
    leftPadding: 20
    rightPadding: 20
    text: remaining > 0 ? root.label + " · " + remaining + " с" : root.label
    onVisibleChanged: {
        if (visible)
            remaining = 10
    }
    onClicked: {
        if (remaining === 0)
            root.confirmed()
    }

    contentItem: Text {
        text: root.text
        font: root.font
        color: Theme.textOnError
        opacity: root.enabled ? 1.0 : 0.7
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        // Held to a card narrower than the label with its countdown, the text shrinks.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: Math.round(root.font.pixelSize * 0.7)
    }
    background: Rectangle {
        implicitHeight: 40
        radius: 20
        color: Theme.error
        opacity: root.enabled ? 1.0 : 0.6
    }

    Timer {
        // Counts only while the button is shown, and goes with it.
        interval: root.tickInterval
        repeat: true
        running: root.remaining > 0 && root.visible
        onTriggered: root.remaining = Math.max(0, root.remaining - 1)
    }
}
