pragma Singleton
import QtQuick

// One design system for both brightnesses, from the dark green seed 0xFF216B53.
QtObject {
    id: theme

    // Set by the root view from the settings and the system's appearance.
    property bool dark: false

    // The colours drawn on a role are "textOn…": QML takes a member named "onX" for the handler
    // of a signal "x" and never gives its value.
    readonly property color primary: dark ? "#8BD6B7" : "#216B53"
    readonly property color textOnPrimary: dark ? "#003827" : "#FFFFFF"
    readonly property color primaryContainer: dark ? "#00513B" : "#A6F2D2"
    readonly property color textOnPrimaryContainer: dark ? "#A6F2D2" : "#002116"
    readonly property color background: dark ? "#0F1512" : "#F5FBF6"
    readonly property color surface: dark ? "#1A211D" : "#FFFFFF"
    readonly property color textOnSurface: dark ? "#DEE4DF" : "#171D1A"
    readonly property color textOnSurfaceVariant: dark ? "#BFC9C2" : "#404943"
    readonly property color outline: dark ? "#89938C" : "#707973"
    readonly property color error: dark ? "#FFB4AB" : "#BA1A1A"
    readonly property color textOnError: dark ? "#690005" : "#FFFFFF"
    readonly property color errorContainer: dark ? "#93000A" : "#FFDAD6"
    readonly property color textOnErrorContainer: dark ? "#FFDAD6" : "#410002"

    // The user's text size (the settings' text scale); every size below follows it.
    property real textScale: 1.0

    readonly property int titleMedium: Math.round(16 * textScale)
    readonly property int titleLarge: Math.round(22 * textScale)
    readonly property int bodyLarge: Math.round(15 * textScale)
    readonly property int bodyMedium: Math.round(14 * textScale)
    readonly property int labelSize: Math.round(12 * textScale)
    readonly property color surfaceVariant: dark ? "#2A322D" : "#E8EFEA"
}
