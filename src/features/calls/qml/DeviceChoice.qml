import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// A labelled drop-down of devices: "Как в системе" first, then the listed devices. It shows
// the chosen id when that device is listed, otherwise "Как в системе". Without a callback it
// is disabled.
ColumnLayout {
    id: root
    property string label
    // [{id, label}], "Как в системе" first.
    property var devices: []
    property string chosenId
    property var changeCallback: null
    spacing: 4

    readonly property var ids: root.devices.map(d => d.id)
    readonly property int shownIndex: Math.max(0, root.ids.indexOf(root.chosenId))

    Label {
        text: root.label
        color: Theme.textOnSurfaceVariant
        font.pixelSize: Theme.labelSize
    }
    AppComboBox {
        id: box
        objectName: root.objectName.length > 0 ? root.objectName + "Box" : ""
        Layout.fillWidth: true
        model: root.devices.map(d => d.label)
        enabled: root.changeCallback !== null
        onActivated: index => {
            if (root.changeCallback && index >= 0 && index < root.ids.length)
                root.changeCallback(root.ids[index])
        }
        Binding on currentIndex { value: root.shownIndex }
    }
}
