import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A preference chosen from a short list.
SettingsRow {
    id: root
    property var labels: []
    property int currentIndex: -1
    signal chosen(int index)

    pressable: false
    trailingBelow: root.availableWidth - box.implicitWidth - 12 < Theme.bodyLarge * 11

    ComboBox {
        id: box
        objectName: root.objectName + "Box"
        implicitWidth: 180
        model: root.labels
        currentIndex: root.currentIndex
        onActivated: index => {
            root.chosen(index)
            currentIndex = Qt.binding(() => root.currentIndex)
        }
    }
}
