import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls

// "Камера и видео": the camera choice and a preview as the call would send it. As a dialog it
// carries its own header row with a close button; as a page, a title bar.
Page {
    id: root
    objectName: "callVideoScreen"
    required property CallVideoScreenModel screenModel
    property bool dialog: false
    readonly property CallVideoScreenModel m: root.screenModel
    signal closeRequested()

    background: Rectangle { color: root.dialog ? Theme.surface : Theme.background; radius: root.dialog ? 16 : 0 }
    header: Loader { sourceComponent: root.dialog ? dialogHeader : pageHeader }
    Keys.onEscapePressed: root.closeRequested()
    Component.onCompleted: root.m.open()

    Component {
        id: pageHeader
        PageHeader {
            title: "Камера и видео"
            backName: "callVideoBack"
            onBackClicked: root.closeRequested()
        }
    }
    Component {
        id: dialogHeader
        RowLayout {
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.topMargin: 12
                text: "Камера и видео"
                font.pixelSize: Theme.titleLarge
                font.weight: Font.DemiBold
                color: Theme.textOnSurface
                elide: Text.ElideRight
            }
            RoundIconButton {
                objectName: "callVideoClose"
                Layout.topMargin: 12
                Layout.rightMargin: 12
                text: "\u{2715}"
                implicitWidth: 40
                Accessible.name: "Закрыть"
                ToolTip.visible: hovered
                ToolTip.text: "Закрыть"
                onClicked: root.closeRequested()
            }
        }
    }
    Connections {
        target: root.m
        function onNotice(text) { notice.show(text) }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 440)
            x: (scroll.availableWidth - width) / 2
            spacing: 12
            Item { implicitHeight: 4 }
            DeviceChoice {
                objectName: "callVideoCamera"
                Layout.fillWidth: true
                label: "Камера"
                devices: root.m.cameras
                chosenId: root.m.cameraId
                changeCallback: root.m.opening || root.m.callActive ? null : (id => root.m.chooseCamera(id))
            }
            Label {
                text: "Проверка камеры"
                font.pixelSize: Theme.titleMedium
                font.weight: Font.DemiBold
                color: Theme.textOnSurface
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: width * 9 / 16
                color: "black"
                radius: 8
                clip: true
                CallVideoTile {
                    objectName: "callVideoPreview"
                    anchors.fill: parent
                    visible: root.m.stream !== null
                    stream: root.m.stream
                    mirror: root.m.mirror
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    running: root.m.opening && root.m.stream === null
                    visible: running
                }
                Label {
                    objectName: "callVideoPreviewText"
                    anchors.centerIn: parent
                    width: parent.width - 24
                    visible: root.m.stream === null && !root.m.opening
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: "white"
                    text: root.m.callActive ? "Проверка недоступна во время звонка."
                        : root.m.error.length > 0 ? root.m.error : "Камера выключена."
                }
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: root.m.mirror ? "Зеркальное превью. Собеседник видит обычное видео."
                                    : "Так вас будет видеть собеседник во время видеозвонка."
                font.pixelSize: Theme.labelSize
                color: Theme.textOnSurfaceVariant
            }
            TonalButton {
                objectName: "callVideoRestart"
                text: "\u{21BB}  Перезапустить проверку"
                enabled: !root.m.opening && !root.m.callActive
                onClicked: root.m.open()
            }
            Item { implicitHeight: 8 }
        }
    }
    TransientNotice { id: notice; objectName: "callVideoNotice" }
}
