import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// One device of the account: its kind, name and facts, and "Отозвать".
ItemDelegate {
    id: root
    required property string deviceId
    required property string name
    required property string kind
    required property string subtitle
    required property bool current
    signal revokeClicked()

    objectName: "device_" + root.deviceId
    padding: 16
    hoverEnabled: false

    contentItem: RowLayout {
        spacing: 16
        DeviceIcon {
            Layout.alignment: Qt.AlignTop
            kind: root.kind
            size: Math.round(24 * Theme.textScale)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "deviceName"
                Layout.fillWidth: true
                // The device names itself: drawn as typed.
                textFormat: Text.PlainText
                text: root.name
                // Two lines before it is cut: at the largest text one line showed a few letters.
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.textOnSurface
                font.pixelSize: Theme.bodyLarge
            }
            Label {
                objectName: "deviceSubtitle"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: root.subtitle
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
            }
        }
        TextButton {
            objectName: "deviceRevoke"
            Layout.alignment: Qt.AlignVCenter
            text: "Отозвать"
            textColor: Theme.error
            onClicked: root.revokeClicked()
        }
    }
}
