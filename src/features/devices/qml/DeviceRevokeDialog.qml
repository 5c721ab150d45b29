import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Asks before a device is revoked. The last device, or this one, takes the irreversible warning
// and the countdown button; anything but "Отозвать" answers no.
AppDialog {
    id: root
    objectName: "deviceRevokeDialog"
    required property string deviceName
    required property bool last
    required property bool current
    readonly property bool grave: root.last || root.current
    // The countdown's step; tests shorten it.
    property int tickInterval: 1000

    // The name is the server's text: the title draws it as typed.
    title: "Отозвать «" + root.deviceName + "»?"
    // Enter revokes, once the countdown (if any) lets the button do so.
    acceptButton: confirm.item

    contentItem: ScrollView {
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            Label {
                objectName: "deviceRevokeText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: root.last
                    ? "Это последнее устройство. После отзыва войти в аккаунт снова пока невозможно."
                    : "Устройство потеряет доступ к аккаунту и уведомлениям."
            }
            IrreversibleWarning {
                objectName: "deviceRevokeWarning"
                Layout.fillWidth: true
                visible: root.grave
            }
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 28
        Flow {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.topMargin: 12
            layoutDirection: Qt.RightToLeft
            spacing: 8
            Loader {
                id: confirm
                sourceComponent: root.grave ? countdown : plain
            }
            TextButton {
                objectName: "deviceRevokeCancel"
                text: "Отмена"
                onClicked: root.reject()
            }
        }
    }
    Component {
        id: countdown
        CountdownConfirmButton {
            objectName: "deviceRevokeConfirm"
            width: Math.min(implicitWidth, buttons.width)
            label: "Отозвать"
            tickInterval: root.tickInterval
            onConfirmed: root.accept()
        }
    }
    Component {
        id: plain
        FilledButton {
            objectName: "deviceRevokeConfirm"
            text: "Отозвать"
            onClicked: root.accept()
        }
    }
}
