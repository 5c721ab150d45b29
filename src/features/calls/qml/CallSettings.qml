import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The call settings card: the device choices of the running call (a tick on the stored one;
// rows take no taps while a choice is applied), and the own preview switch while the camera
// sends. Escape closes it while it holds the focus.
Pane {
    id: root
    required property QtObject screenModel
    signal closeRequested()

    objectName: "callSettings"
    padding: 16
    focus: true
    Accessible.name: "Call settings"
    background: Rectangle {
        radius: 16
        color: Theme.surface
        border.color: Theme.surfaceVariant
    }
    Keys.onEscapePressed: root.closeRequested()
    Component.onCompleted: Qt.callLater(() => root.forceActiveFocus())

    component DeviceSection: ColumnLayout {
        id: section
        property string title
        property string kind
        property var rows: []
        Layout.fillWidth: true
        spacing: 0
        Label {
            text: section.title
            font.pixelSize: Theme.titleMedium
            font.weight: Font.DemiBold
            color: Theme.textOnSurface
            Layout.topMargin: 8
        }
        Repeater {
            model: section.rows
            AppRadioButton {
                required property var modelData
                objectName: "callDevice_" + section.kind + "_" + (modelData.id || "system")
                Layout.fillWidth: true
                text: modelData.label
                checked: modelData.checked
                checkable: false
                enabled: !root.screenModel.applyingDevice
                onClicked: root.screenModel.chooseDevice(section.kind, modelData.id)
                contentItem: Label {
                    leftPadding: parent.indicator.width + parent.spacing
                    text: parent.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.textOnSurface
                }
            }
        }
    }

    contentItem: ScrollView {
        id: scroll
        contentWidth: availableWidth
        implicitHeight: Math.min(body.implicitHeight, 440)
        clip: true
        ColumnLayout {
            id: body
            width: scroll.availableWidth
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: "Настройки звонка"
                    font.pixelSize: Theme.titleMedium
                    font.weight: Font.DemiBold
                    color: Theme.textOnSurface
                    elide: Text.ElideRight
                }
                RoundIconButton {
                    objectName: "callSettingsClose"
                    text: "\u{2715}"
                    implicitWidth: 40
                    Accessible.name: "Закрыть"
                    ToolTip.visible: hovered
                    ToolTip.text: "Закрыть"
                    onClicked: root.closeRequested()
                }
            }
            ProgressBar {
                objectName: "callSettingsLoading"
                Layout.fillWidth: true
                visible: root.screenModel.loading
                indeterminate: true
            }
            Label {
                objectName: "callSettingsError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.screenModel.settingsError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.error
            }
            DeviceSection {
                visible: root.screenModel.desktop
                title: "Микрофон"
                kind: "audioinput"
                rows: root.screenModel.inputDevices
            }
            DeviceSection {
                visible: root.screenModel.desktop
                title: "Наушники или динамик"
                kind: "audiooutput"
                rows: root.screenModel.outputDevices
            }
            DeviceSection {
                visible: root.screenModel.desktop
                title: "Камера"
                kind: "videoinput"
                rows: root.screenModel.cameraDevices
            }
            TextButton {
                objectName: "callSwitchCamera"
                visible: !root.screenModel.desktop && root.screenModel.ownVideo
                text: "Сменить камеру"
                onClicked: root.screenModel.switchCamera()
            }
            ColumnLayout {
                visible: root.screenModel.ownVideo
                Layout.fillWidth: true
                spacing: 0
                TextButton {
                    objectName: "callPreviewToggle"
                    text: root.screenModel.ownPreviewVisible ? "Скрыть своё превью"
                                                             : "Показать своё превью"
                    onClicked: root.screenModel.ownPreviewVisible = !root.screenModel.ownPreviewVisible
                }
                Label {
                    Layout.fillWidth: true
                    leftPadding: 16
                    text: root.screenModel.ownPreviewVisible ? "Собеседник продолжит вас видеть"
                                                             : "Проверить, как вас видит собеседник"
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.labelSize
                    color: Theme.textOnSurfaceVariant
                }
            }
        }
    }
}
