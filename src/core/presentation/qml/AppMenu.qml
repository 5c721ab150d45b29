import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A menu in the theme. Like every popup it takes the system's font and colours, not the
// window's: its entries follow the user's text size and the dark theme only through these.
Menu {
    id: root

    font.pixelSize: Theme.bodyMedium
    palette.window: Theme.surface
    palette.windowText: Theme.textOnSurface
    palette.text: Theme.textOnSurface
    palette.base: Theme.surface
    palette.button: Theme.surfaceVariant
    palette.buttonText: Theme.textOnSurface
    palette.highlight: Theme.primaryContainer
    palette.highlightedText: Theme.textOnPrimaryContainer
    palette.mid: Theme.outline
    palette.dark: Theme.outline
    palette.light: Theme.surface
    palette.midlight: Theme.surfaceVariant

    background: Rectangle {
        implicitWidth: 220
        radius: 8
        color: Theme.surface
        border.color: Theme.surfaceVariant
    }
}
