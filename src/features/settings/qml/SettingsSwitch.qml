import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A preference that is on or off. The switch always shows what the settings hold: after the
// user flips it, it follows the settings again (a refused change flips it back).
SettingsRow {
    id: root
    property bool on
    signal switched(bool on)

    pressable: false

    AppSwitch {
        id: toggle
        objectName: root.objectName + "Switch"
        checked: root.on
        onToggled: {
            root.switched(checked)
            checked = Qt.binding(() => root.on)
        }
    }
}
