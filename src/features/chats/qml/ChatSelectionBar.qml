import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The chat's top bar while messages are selected: cancel, the count, and copy, forward and
// delete for the whole selection. The dialogs these open live beside the action menu.
ToolBar {
    id: root
    property var model: null

    objectName: "chatSelectionBar"
    implicitHeight: 56
    background: Rectangle { color: Theme.primaryContainer }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        spacing: 4

        AppToolButton {
            objectName: "selectionCancel"
            contentItem: ActionIcon { name: "close"; size: 20; color: Theme.textOnPrimaryContainer }
            ToolTip.visible: hovered
            ToolTip.text: "Отменить выбор"
            Accessible.name: "Отменить выбор"
            onClicked: root.model.clearSelection()
        }
        Label {
            objectName: "selectionTitle"
            Layout.fillWidth: true
            text: "Выбрано: " + (root.model ? root.model.selectionCount : 0)
            color: Theme.textOnPrimaryContainer
            font.pixelSize: Theme.titleMedium
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        Repeater {
            model: [
                { name: "selectionCopy", icon: "copy", label: "Копировать" },
                { name: "selectionForward", icon: "forward", label: "Переслать" },
                { name: "selectionDelete", icon: "hide", label: "Удалить" }
            ]
            AppToolButton {
                id: tool
                required property var modelData
                objectName: modelData.name
                contentItem: ActionIcon {
                    name: tool.modelData.icon
                    size: 20
                    color: Theme.textOnPrimaryContainer
                }
                ToolTip.visible: hovered
                ToolTip.text: modelData.label
                Accessible.name: modelData.label
                onClicked: {
                    if (modelData.icon === "copy")
                        root.model.copySelection()
                    else if (modelData.icon === "forward")
                        root.model.forwardSelection()
                    else
                        root.model.deleteSelection()
                }
            }
        }
    }
}
