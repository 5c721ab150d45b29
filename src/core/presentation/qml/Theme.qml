pragma Singleton
import QtQuick

// One design system for both brightnesses, from the dark green seed 0xFF216B53.
QtObject {
    id: theme

    // Set by the root view from the settings and the system's appearance.
    property bool dark: false

    readonly property color primary: dark ? "#8BD6B7" : "#216B53"
    readonly property color onPrimary: dark ? "#003827" : "#FFFFFF"
    readonly property color primaryContainer: dark ? "#00513B" : "#A6F2D2"
    readonly property color onPrimaryContainer: dark ? "#A6F2D2" : "#002116"
    readonly property color background: dark ? "#0F1512" : "#F5FBF6"
    readonly property color surface: dark ? "#1A211D" : "#FFFFFF"
    readonly property color onSurface: dark ? "#DEE4DF" : "#171D1A"
    readonly property color onSurfaceVariant: dark ? "#BFC9C2" : "#404943"
    readonly property color outline: dark ? "#89938C" : "#707973"
    readonly property color error: dark ? "#FFB4AB" : "#BA1A1A"
    readonly property color onError: dark ? "#690005" : "#FFFFFF"
    readonly property color errorContainer: dark ? "#93000A" : "#FFDAD6"
    readonly property color onErrorContainer: dark ? "#FFDAD6" : "#410002"

    // Text sizes before the user's text scale.
    readonly property int titleMedium: 16
    readonly property int titleLarge: 22
    readonly property int bodyMedium: 14
}
