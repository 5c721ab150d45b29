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

    AppComboBox {
        id: box
        objectName: root.objectName + "Box"
        // As wide as its longest choice, which grows with the text size.
        implicitContentWidthPolicy: ComboBox.WidestText
        model: root.labels
        currentIndex: root.currentIndex
        onActivated: index => {
            root.chosen(index)
            currentIndex = Qt.binding(() => root.currentIndex)
        }
    }
}
