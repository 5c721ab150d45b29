import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls

// "Микрофон и звук": the microphone and speaker choices and a real loopback through the call
// media, with a level meter. During a call only a line says the test is unavailable.
Page {
    id: root
    objectName: "callAudioScreen"
    required property CallAudioScreenModel screenModel
    readonly property CallAudioScreenModel m: root.screenModel
    signal backRequested()

    background: Rectangle { color: Theme.background }
    header: PageHeader {
        title: "Микрофон и звук"
        backName: "callAudioBack"
        onBackClicked: root.backRequested()
    }
    Keys.onEscapePressed: root.backRequested()
    Component.onCompleted: root.m.open()

    Label {
        objectName: "callAudioDuringCall"
        visible: root.m.callActive
        anchors.centerIn: parent
        width: parent.width - 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Проверка недоступна во время звонка."
        color: Theme.textOnSurfaceVariant
    }

    ScrollView {
        id: scroll
        visible: !root.m.callActive
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 560)
            x: (scroll.availableWidth - width) / 2
            spacing: 12
            Item { implicitHeight: 4 }
            DeviceChoice {
                objectName: "callAudioInput"
                Layout.fillWidth: true
                label: "Микрофон"
                devices: root.m.inputs
                chosenId: root.m.inputId
                changeCallback: root.m.starting ? null : (id => root.m.chooseInput(id))
            }
            DeviceChoice {
                objectName: "callAudioOutput"
                Layout.fillWidth: true
                label: "Динамик или гарнитура"
                devices: root.m.outputs
                chosenId: root.m.outputId
                changeCallback: root.m.starting ? null : (id => root.m.chooseOutput(id))
            }
            Label {
                Layout.topMargin: 8
                text: "Проверка микрофона"
                font.pixelSize: Theme.titleMedium
                font.weight: Font.DemiBold
                color: Theme.textOnSurface
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Скажите что-нибудь: полоса должна двигаться в такт голосу."
                color: Theme.textOnSurfaceVariant
            }
            ProgressBar {
                objectName: "callAudioMeter"
                Layout.fillWidth: true
                indeterminate: root.m.starting
                from: 0
                to: 1
                value: root.m.peak
                background: Rectangle {
                    implicitHeight: 14
                    radius: 7
                    color: Theme.surfaceVariant
                }
                contentItem: Item {
                    implicitHeight: 14
                    Rectangle {
                        objectName: "callAudioMeterFill"
                        visible: !root.m.starting
                        width: parent.width * root.m.peak
                        height: parent.height
                        radius: 7
                        color: Theme.primary
                    }
                    Rectangle {
                        visible: root.m.starting
                        width: parent.width / 3
                        height: parent.height
                        radius: 7
                        color: Theme.primary
                        opacity: 0.6
                        SequentialAnimation on x {
                            running: root.m.starting
                            loops: Animation.Infinite
                            NumberAnimation { from: 0; to: 200; duration: 900 }
                        }
                    }
                }
            }
            Label {
                objectName: "callAudioError"
                Layout.fillWidth: true
                visible: root.m.error.length > 0
                text: root.m.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.error
            }
            RowLayout {
                visible: root.m.error.length === 0 && !root.m.starting
                spacing: 8
                Layout.fillWidth: true
                CallIcon {
                    name: root.m.receiving ? "check" : "hourglass"
                    size: 18
                    color: root.m.receiving ? "#1E8E3E" : Theme.textOnSurfaceVariant
                }
                Label {
                    objectName: "callAudioStatus"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: root.m.receiving ? "Звук проходит через шифрованный канал звонка."
                                           : "Ждём звук…"
                    color: Theme.textOnSurface
                }
            }
            AppSwitch {
                objectName: "callAudioHearSelf"
                Layout.fillWidth: true
                text: "Слышать себя"
                enabled: root.m.running
                checked: root.m.hearSelf
                onToggled: root.m.hearSelf = checked
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Проверка динамика. Лучше в наушниках, иначе возможно эхо."
                font.pixelSize: Theme.labelSize
                color: Theme.textOnSurfaceVariant
            }
            TonalButton {
                objectName: "callAudioRestart"
                text: "\u{21BB}  Перезапустить проверку"
                enabled: !root.m.starting
                onClicked: root.m.restart()
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Полоса стоит на месте, хотя вы говорите? Проверьте выбранный микрофон и разрешение на него в системе."
                font.pixelSize: Theme.labelSize
                color: Theme.textOnSurfaceVariant
            }
            Label {
                objectName: "callAudioSystemHint"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "В настройках звука системы выберите нужный микрофон и проверьте, что он не выключен, а в настройках конфиденциальности рабочего стола разрешите Vesk доступ к микрофону."
                font.pixelSize: Theme.labelSize
                color: Theme.textOnSurfaceVariant
            }
            Item { implicitHeight: 16 }
        }
    }
}
