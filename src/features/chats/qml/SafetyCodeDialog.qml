import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Comparing the safety code with the peer: seven emoji, or in detail the 60 digits and the QR
// codes. The dialog closes with the confirmation method, or none when the user closes it.
AppDialog {
    id: root
    required property var code // SafetyCodeDialogModel

    objectName: "safetyCodeDialog"
    preferredWidth: 360
    bottomPadding: 20
    title: root.code.details ? "Полная сверка" : "Сверка контакта"
    closePolicy: Popup.CloseOnEscape
    onClosed: {
        root.code.finish("")
        root.code.dismissed()
    }
    Component.onCompleted: root.code.finished.connect(() => root.close())

    // Whole where the window allows; a lower window shortens the dialog, and this then scrolls.
    contentItem: ScrollView {
        implicitHeight: column.implicitHeight
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 10

            Label {
                Layout.fillWidth: true
                text: root.code.peerName
                textFormat: Text.PlainText
                font.pixelSize: Theme.titleMedium
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            // Emoji view.
            Label {
                visible: !root.code.details
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Сравните 7 эмодзи по порядку лично или по другому доверенному каналу."
            }
            Rectangle {
                objectName: "safetyEmoji"
                visible: !root.code.details && root.code.codeAvailable
                Layout.fillWidth: true
                implicitHeight: emojiFlow.implicitHeight + 16
                radius: 12
                color: Theme.surfaceVariant
                Flow {
                    id: emojiFlow
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 6
                    Repeater {
                        model: root.code.emoji
                        Column {
                            required property var modelData
                            width: 84
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: modelData.emoji
                                font.pixelSize: 30
                            }
                            Text {
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                text: modelData.label
                                wrapMode: Text.WordWrap
                                font.pixelSize: Theme.labelSize
                                color: Theme.textOnSurfaceVariant
                            }
                        }
                    }
                }
            }
            Label {
                objectName: "safetyCodeUnavailable"
                visible: !root.code.details && !root.code.codeAvailable
                text: "Код безопасности недоступен."
                color: Theme.error
            }
            Label {
                visible: !root.code.details
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: Theme.labelSize
                color: Theme.textOnSurfaceVariant
                text: "Это короткий отпечаток. Для более точной проверки откройте «Подробнее». Не сверяйте код через этот чат."
            }
            // Detailed view.
            Label {
                visible: root.code.details
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Для более точной проверки сравните все 60 цифр или сканируйте QR с устройства собеседника. Используйте личную встречу или другой доверенный канал."
            }
            TextEdit {
                objectName: "safetyNumber"
                visible: root.code.details && root.code.codeAvailable
                Layout.alignment: Qt.AlignHCenter
                readOnly: true
                selectByMouse: true
                horizontalAlignment: Text.AlignHCenter
                text: root.code.formattedNumber
                color: Theme.textOnSurface
                font.family: "monospace"
                font.pixelSize: Theme.bodyLarge
            }
            QrCodeView {
                visible: root.code.details
                Layout.alignment: Qt.AlignHCenter
                rows: root.code.qrRows
                label: "QR-код безопасности"
            }
            TextButton {
                objectName: "safetyScanButton"
                visible: root.code.details
                Layout.alignment: Qt.AlignHCenter
                enabled: !root.code.scanning
                text: "\u{25A3} Сканировать"
                onClicked: root.code.scan()
            }
            Label {
                objectName: "safetyConfirmedMark"
                visible: root.code.verified || root.code.emojiVerified
                text: root.code.verified ? "Код подтверждён" : "Эмодзи сверены"
                color: Theme.primary
            }
            Label {
                objectName: "safetyMessage"
                visible: root.code.message.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: root.code.message
                color: Theme.error
            }
            Label {
                objectName: "safetyMismatch"
                visible: root.code.mismatch
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Код не совпадает. Уточните причину у собеседника по другому доверенному каналу."
                color: Theme.error
            }
            RowLayout {
                Layout.fillWidth: true
                TextButton {
                    objectName: "safetyToggle"
                    Layout.fillWidth: true
                    enabled: !root.code.scanning
                    text: root.code.details ? "К эмодзи" : "Подробнее"
                    onClicked: root.code.toggleDetails()
                }
                TextButton {
                    objectName: "safetyClose"
                    Layout.fillWidth: true
                    text: "Закрыть"
                    onClicked: root.code.finish("")
                }
            }
            FilledButton {
                objectName: "safetyConfirmDigits"
                visible: root.code.details
                Layout.fillWidth: true
                enabled: !root.code.mismatch && !root.code.scanning && root.code.codeAvailable
                text: "Числа совпали"
                onClicked: root.code.finish("full")
            }
            FilledButton {
                objectName: "safetyConfirmEmoji"
                visible: !root.code.details
                Layout.fillWidth: true
                enabled: !root.code.mismatch && root.code.codeAvailable
                text: "Эмодзи совпали"
                onClicked: root.code.finish("emoji")
            }
            TextButton {
                objectName: "safetyReject"
                visible: !root.code.details
                Layout.fillWidth: true
                enabled: root.code.codeAvailable
                text: "Не совпадают"
                onClicked: root.code.reject()
            }
        }
    }
}
