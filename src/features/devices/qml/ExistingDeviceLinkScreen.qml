import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Devices
import Vesk.Presentation

// Connecting another device from this one: the code to scan, then the joining device's name and
// the safety code to compare before the account is handed over.
Page {
    id: root
    objectName: "existingDeviceLinkScreen"
    required property ExistingDeviceLinkScreenModel screenModel
    signal back()

    // The navigator sizes the page; a size taken from the content would follow the scroll view's
    // width back to itself.
    implicitWidth: 420
    implicitHeight: 640
    background: Rectangle { color: Theme.background }
    header: PageHeader {
        title: "Подключение устройства"
        backName: "existingLinkBack"
        onBackClicked: root.back()
    }

    // Enter confirms the joining device, as "Подтвердить" does.
    DialogKeys {
        scope: root
        acceptButton: approve
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(420, scroll.availableWidth - 32)
            x: (scroll.availableWidth - width) / 2
            spacing: 16
            Item { implicitHeight: 8 }

            ColumnLayout {
                objectName: "existingLinkCode"
                Layout.fillWidth: true
                visible: root.screenModel.view === "code"
                spacing: 16
                QrCodeView {
                    Layout.alignment: Qt.AlignHCenter
                    size: 280
                    margin: 20
                    rows: root.screenModel.qrRows
                    label: "QR-код подключения устройства"
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                    text: "Отсканируйте этот код на новом устройстве."
                }
                // A new device without a camera takes the code's text instead.
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurfaceVariant
                    text: "Если у нового устройства нет камеры, скопируйте текст кода и вставьте его там."
                }
                OutlinedButton {
                    objectName: "existingLinkCopyCode"
                    Layout.alignment: Qt.AlignHCenter
                    text: root.screenModel.codeCopied ? "Текст кода скопирован"
                                                      : "Скопировать текст кода"
                    onClicked: root.screenModel.copyCode()
                }
            }

            ColumnLayout {
                objectName: "existingLinkJoined"
                Layout.fillWidth: true
                visible: root.screenModel.view === "joined"
                spacing: 12
                IconTile {
                    Layout.alignment: Qt.AlignHCenter
                    icon: "lock"
                }
                Label {
                    objectName: "existingLinkDeviceName"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    // The joining device names itself: drawn as typed.
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                    font.pixelSize: Theme.titleLarge
                    text: root.screenModel.deviceName
                }
                Label {
                    objectName: "existingLinkPlatform"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    color: Theme.textOnSurfaceVariant
                    text: root.screenModel.platform
                }
                Label {
                    objectName: "existingLinkSafetyCode"
                    Layout.alignment: Qt.AlignHCenter
                    color: Theme.textOnSurface
                    font.pixelSize: Math.round(36 * Theme.textScale)
                    font.family: "monospace"
                    text: root.screenModel.safetyCode
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                    text: "Убедитесь, что этот код показан на новом устройстве."
                }
                // Side by side when both fit, else one under the other: at the largest text
                // the pair is wider than a narrow window.
                GridLayout {
                    Layout.alignment: Qt.AlignHCenter
                    columns: decline.implicitWidth + approve.implicitWidth + columnSpacing
                        <= scroll.availableWidth - 32 ? 2 : 1
                    columnSpacing: 8
                    rowSpacing: 8
                    TextButton {
                        id: decline
                        objectName: "existingLinkDecline"
                        Layout.alignment: Qt.AlignHCenter
                        enabled: !root.screenModel.loading
                        text: "Отклонить"
                        onClicked: root.screenModel.decline()
                    }
                    FilledButton {
                        id: approve
                        objectName: "existingLinkApprove"
                        Layout.alignment: Qt.AlignHCenter
                        enabled: !root.screenModel.loading && !root.screenModel.approved
                        text: root.screenModel.approved ? "Подтверждено" : "Подтвердить"
                        onClicked: root.screenModel.approve()
                    }
                }
            }

            BusyIndicator {
                objectName: "existingLinkLoading"
                Layout.alignment: Qt.AlignHCenter
                visible: root.screenModel.view === "waiting" && root.screenModel.loading
                running: visible
            }
            Label {
                objectName: "existingLinkWaiting"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                visible: root.screenModel.view === "waiting" && !root.screenModel.loading
                    && root.screenModel.errorText.length === 0
                color: Theme.textOnSurfaceVariant
                text: "Ожидаем новое устройство…"
            }
            Label {
                objectName: "existingLinkError"
                Layout.fillWidth: true
                visible: text.length > 0
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.error
                text: root.screenModel.errorText
            }
            Item { implicitHeight: 16 }
        }
    }
}
