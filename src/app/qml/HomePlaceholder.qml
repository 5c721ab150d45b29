import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The signed-in home until the contacts area brings its own: the bar with the settings button
// that the home screen has, over an empty pane.
Page {
    id: root
    objectName: "homePlaceholder"
    signal settingsRequested()

    background: Rectangle { color: Theme.background }
    header: ToolBar {
        background: Rectangle { color: Theme.background }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            Label {
                color: Theme.textOnSurface
                Layout.fillWidth: true
                text: "Vesk"
                font.pixelSize: Theme.titleLarge
                font.weight: Font.DemiBold
            }
            ToolButton {
                objectName: "openSettings"
                text: "⚙"
                font.pixelSize: Theme.titleLarge
                ToolTip.visible: hovered
                ToolTip.text: "Настройки"
                Accessible.name: "Настройки"
                onClicked: root.settingsRequested()
            }
        }
    }

    EmptyState {
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 360)
        icon: "chat"
        title: "Vesk"
    }
}
