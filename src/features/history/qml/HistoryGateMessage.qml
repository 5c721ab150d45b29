import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The gate's full-screen message: icon, text, an optional detail, then a progress indicator
// while busy or else the action button, and last an optional extra control. Scrolls when the
// window is too small.
Flickable {
    id: root
    property string icon
    property string text
    property string detail
    property bool busy: false
    property string actionLabel
    property bool actionEnabled: true
    // Shown below everything else.
    property Component extra
    signal activated()

    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 48)
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: column
        width: Math.min(root.width - 48, 420)
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(24, (root.contentHeight - implicitHeight) / 2)
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 76
            implicitHeight: 76
            radius: 26
            color: Theme.primaryContainer
            HistoryGateIcon {
                objectName: "gateIcon"
                anchors.centerIn: parent
                name: root.icon
            }
        }
        Text {
            objectName: "gateText"
            Layout.topMargin: 20
            Layout.fillWidth: true
            text: root.text
            font.pixelSize: Theme.titleMedium
            color: Theme.textOnSurface
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "gateDetail"
            visible: root.detail.length > 0
            Layout.topMargin: 8
            Layout.fillWidth: true
            text: root.detail
            font.pixelSize: 12
            color: Theme.textOnSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        // Made afresh each time: an indicator hidden at first stays blank when shown later.
        // Only while the message is shown: a running indicator keeps the window drawing even
        // under the home that hides this message.
        Loader {
            objectName: "gateProgress"
            visible: root.busy
            active: root.busy && root.visible
            Layout.topMargin: 20
            Layout.alignment: Qt.AlignHCenter
            sourceComponent: BusyIndicator {
                running: true
            }
        }
        FilledButton {
            objectName: "gateAction"
            visible: !root.busy && root.actionLabel.length > 0
            enabled: root.actionEnabled
            Layout.topMargin: 20
            Layout.alignment: Qt.AlignHCenter
            text: root.actionLabel
            onClicked: root.activated()
        }
        Loader {
            objectName: "gateExtra"
            active: root.extra !== null
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignHCenter
            sourceComponent: root.extra
        }
    }
}
