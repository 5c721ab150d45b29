import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The pill under the top bar: whether the safety code was compared, and the disappearing
// period when one is set.
Item {
    id: root
    property string text
    property bool verified: false

    objectName: "encryptionStatus"
    implicitHeight: pill.height + 12

    Rectangle {
        id: pill
        anchors.centerIn: parent
        width: Math.min(row.implicitWidth + 24, root.width - 24)
        height: row.implicitHeight + 8
        radius: Math.min(height / 2, 14)
        color: Theme.surfaceVariant
        RowLayout {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, pill.width - 24)
            spacing: 6
            Item {
                implicitWidth: 14
                implicitHeight: 14
                ChatIcon {
                    objectName: "encryptionShield"
                    anchors.fill: parent
                    visible: root.verified
                    name: "shield"
                    filled: true
                    size: 14
                    color: Theme.primary
                }
                Icon {
                    objectName: "encryptionLock"
                    anchors.fill: parent
                    visible: !root.verified
                    name: "lock"
                    size: 14
                    color: Theme.textOnSurfaceVariant
                }
            }
            Label {
                objectName: "encryptionStatusText"
                Layout.fillWidth: true
                text: root.text
                // Large text on a narrow window wraps rather than losing the end of the line.
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font.pixelSize: Theme.labelSize
                color: Theme.textOnSurfaceVariant
            }
        }
    }
}
