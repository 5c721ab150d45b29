import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls

// What incoming calls need from the system, with a way to each setting; made for one showing
// and gone when closed.
AppDialog {
    id: root
    objectName: "callPermissionsDialog"
    required property CallPermissionsDialogModel dialogModel
    readonly property CallPermissionsDialogModel m: root.dialogModel

    title: "Разрешения для входящих звонков"
    closePolicy: root.m.busy ? Popup.NoAutoClose : Popup.CloseOnEscape
    onClosed: root.destroy()

    Connections {
        target: root.m
        function onCloseRequested() { root.close() }
    }

    contentItem: Flickable {
        objectName: "callPermissionsContent"
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12

            BusyIndicator {
                objectName: "callPermissionsProgress"
                visible: root.m.loading
                running: visible
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                objectName: "callPermissionsAllGranted"
                visible: root.m.allGranted
                Layout.fillWidth: true
                text: "Все необходимые разрешения включены."
                font.pixelSize: Theme.bodyMedium
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "callPermissionsExplanation"
                visible: !root.m.loading && !root.m.allGranted
                Layout.fillWidth: true
                text: "Без этих разрешений входящие звонки могут не приходить или не отображаться, когда приложение свёрнуто или экран заблокирован. Разрешите указанные ниже пункты в настройках системы."
                font.pixelSize: Theme.bodyMedium
                wrapMode: Text.Wrap
            }
            Repeater {
                model: root.m.entries
                delegate: ColumnLayout {
                    required property var modelData
                    required property int index
                    objectName: "callPermissionEntry" + index
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        Layout.fillWidth: true
                        text: modelData.title
                        color: Theme.textOnSurface
                        font.pixelSize: Theme.titleMedium
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.instruction
                        color: Theme.textOnSurfaceVariant
                        font.pixelSize: Theme.bodyMedium
                        wrapMode: Text.Wrap
                    }
                    TextButton {
                        objectName: "callPermissionButton" + index
                        // Its text lines up with the texts above, its shade reaches past them.
                        Layout.leftMargin: -leftPadding
                        text: modelData.button
                        enabled: !root.m.busy
                        onClicked: root.m.openSettings(modelData.permission)
                    }
                }
            }
            Label {
                objectName: "callPermissionsError"
                // A failure to open the settings says nothing once all is granted.
                visible: text.length > 0 && !root.m.allGranted
                Layout.fillWidth: true
                text: root.m.errorText
                color: Theme.error
                font.pixelSize: Theme.bodyMedium
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "callPermissionsDismissHint"
                visible: root.m.offerDismissal
                Layout.fillWidth: true
                text: "«Больше не напоминать» скроет подсказку на главном экране для этих пунктов. Если отключится другое разрешение, напомним снова. Проверить разрешения можно в Настройки → Звонки → Разрешения для звонков."
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize + 1
                wrapMode: Text.Wrap
            }
        }
    }

    // The buttons wrap onto a second line at large text sizes instead of leaving the card;
    // right to left, so that the closing button stays last.
    footer: Item {
        implicitHeight: buttons.implicitHeight + 28
        Flow {
            id: buttons
            x: 20
            y: 12
            width: parent.width - 40
            spacing: 8
            layoutDirection: Qt.RightToLeft
            FilledButton {
                objectName: "callPermissionsClose"
                text: root.m.closeText
                enabled: !root.m.busy
                onClicked: root.close()
            }
            TextButton {
                objectName: "callPermissionsDismiss"
                visible: root.m.offerDismissal
                text: "Больше не напоминать"
                enabled: !root.m.busy
                onClicked: root.m.dismiss()
            }
        }
    }
}
