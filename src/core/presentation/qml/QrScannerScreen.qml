import QtQuick
import QtQuick.Controls
import QtMultimedia
import Vesk.Presentation

// The camera page that reads one QR code and answers with its text, once.
Page {
    id: root
    property string titleText
    signal answered(string text)
    signal abandoned()

    objectName: "qrScannerScreen"
    header: ToolBar {
        Row {
            spacing: 8
            ToolButton {
                objectName: "scannerBack"
                text: "\u{2190}"
                onClicked: root.abandoned()
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: root.titleText
                font.pixelSize: Theme.titleMedium
            }
        }
    }

    CaptureSession {
        camera: Camera {
            id: camera
            active: true
            onErrorOccurred: (error, errorString) => {
                cameraError.text = error === Camera.CameraError && errorString.indexOf("ermission") >= 0
                    ? "Нет доступа к камере. Разрешите его в настройках системы."
                    : "Камера недоступна."
            }
        }
        videoOutput: output
    }
    MediaDevices { id: devices }
    VideoOutput {
        id: output
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
    }
    QrScanner {
        id: scanner
        objectName: "qrScanner"
        videoSink: output.videoSink
        onDetected: text => root.answered(text)
    }
    Label {
        id: cameraError
        objectName: "scannerError"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: devices.videoInputs.length === 0 ? "Камера недоступна." : ""
        visible: text.length > 0
    }
}
