import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import QtMultimedia
import Vesk.Presentation

// The page that reads one QR code and answers with its text, once: through the camera, or, on a
// computer without one, from a picture of the code (a file or the clipboard) or from the code's
// text pasted in. Every road goes through the same scanner.
Page {
    id: root
    property string titleText
    // No camera, or it failed: only the picture and text ways are left.
    readonly property bool cameraFailed: cameraError.text.length > 0
    signal answered(string text)
    signal abandoned()

    objectName: "qrScannerScreen"
    // Shown in a popup, which takes the system's font rather than the window's.
    font.pixelSize: Theme.bodyMedium
    background: Rectangle { color: Theme.background }
    header: PageHeader {
        id: header
        title: root.titleText
        backName: "scannerBack"
        onBackClicked: root.abandoned()
    }
    // Escape leaves as the arrow does.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    // No capture session without a camera: tearing down one that never had a device can stall
    // the media backend, and there is nothing to show anyway.
    Instantiator {
        active: devices.videoInputs.length > 0
        delegate: CaptureSession {
            camera: Camera {
                active: true
                onErrorOccurred: (error, errorString) => {
                    cameraError.text = error === Camera.CameraError && errorString.indexOf("ermission") >= 0
                        ? "Нет доступа к камере. Разрешите его в настройках системы."
                        : "Камера недоступна."
                }
            }
            videoOutput: output
        }
    }
    MediaDevices { id: devices }
    QrScanner {
        id: scanner
        objectName: "qrScanner"
        videoSink: output.videoSink
        onDetected: text => root.answered(text)
    }

    ColumnLayout {
        // As wide as a line of text reads well; the camera's picture fills the height, and
        // without a camera its place shrinks to the message and the other ways come up.
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.topMargin: 16
        anchors.bottomMargin: 16
        width: Math.min(640, parent.width - 32)
        spacing: 12

        Rectangle {
            objectName: "scannerFrame"
            Layout.fillWidth: true
            Layout.fillHeight: !cameraError.visible
            Layout.minimumHeight: 120
            Layout.preferredHeight: cameraError.visible ? cameraError.implicitHeight + 96 : -1
            radius: 16
            color: Theme.surfaceVariant
            clip: true
            VideoOutput {
                id: output
                anchors.fill: parent
                fillMode: VideoOutput.PreserveAspectCrop
            }
            Label {
                id: cameraError
                objectName: "scannerError"
                anchors.centerIn: parent
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
                text: devices.videoInputs.length === 0 ? "Камера недоступна." : ""
                visible: text.length > 0
            }
        }

        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.textOnSurface
            text: "Без камеры: откройте снимок экрана с кодом или вставьте скопированный текст кода."
        }
        // Side by side when both fit, else one under the other.
        GridLayout {
            Layout.alignment: Qt.AlignHCenter
            columns: openFile.implicitWidth + pasteImage.implicitWidth + columnSpacing
                <= root.width - 32 ? 2 : 1
            columnSpacing: 8
            rowSpacing: 8
            OutlinedButton {
                id: openFile
                objectName: "scannerOpenFile"
                Layout.fillWidth: true
                enabled: !scanner.busy
                text: "Открыть изображение"
                onClicked: files.open()
            }
            OutlinedButton {
                id: pasteImage
                objectName: "scannerPasteImage"
                Layout.fillWidth: true
                enabled: !scanner.busy
                text: "Вставить изображение"
                onClicked: scanner.offerClipboard()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AppTextField {
                id: codeText
                objectName: "scannerText"
                Layout.fillWidth: true
                placeholderText: "Текст кода"
                onTextEdited: scanner.clearProblem()
                onAccepted: scanner.offerText(text)
            }
            FilledButton {
                objectName: "scannerTextSubmit"
                enabled: codeText.text.trim().length > 0
                text: "Готово"
                onClicked: scanner.offerText(codeText.text)
            }
        }
        Label {
            objectName: "scannerProblem"
            Layout.fillWidth: true
            visible: text.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.error
            text: scanner.problem
        }
        Item {
            Layout.fillHeight: cameraError.visible
        }
    }

    FilePicker {
        id: files
        objectName: "scannerFiles"
        title: "Изображение с QR-кодом"
        nameFilters: ["*.png", "*.jpg", "*.jpeg", "*.webp", "*.bmp", "*.gif"]
        filterLabel: "Изображения: PNG, JPEG, WebP, BMP, GIF"
        onAccepted: scanner.offerFile(selectedFile)
    }
}
