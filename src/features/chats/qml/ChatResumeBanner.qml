import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Above the timeline while the chat holds messages paused after the contact ended: a button that
// asks once more and then sends them under the chat's current consent.
Item {
    id: root
    property var model // ChatComposerModel

    objectName: "chatResumeBanner"
    visible: !!root.model && root.model.hasPaused
    implicitHeight: button.implicitHeight + 8
    implicitWidth: button.implicitWidth + 16

    TextButton {
        id: button
        objectName: "chatResumeButton"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 16)
        enabled: !!root.model && root.model.resumeEnabled
        text: "\u{25B6}  Возобновить отправку сохранённых сообщений"
        onClicked: question.open()
    }

    AppDialog {
        id: question
        objectName: "chatResumeDialog"
        preferredWidth: 360
        title: "Отправить сохранённые сообщения?"
        closePolicy: Popup.CloseOnEscape

        contentItem: ColumnLayout {
            // A wrapping text directly as the content loops through the dialog's height.
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "После прекращения контакта очередь была остановлена. Отправить прежние "
                    + "сообщения этому собеседнику?"
            }
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "chatResumeCancel"
                Layout.bottomMargin: 8
                text: "Отмена"
                onClicked: question.reject()
            }
            TextButton {
                objectName: "chatResumeConfirm"
                Layout.rightMargin: 8
                Layout.bottomMargin: 8
                text: "Отправить"
                onClicked: question.accept()
            }
        }
        onAccepted: {
            if (root.model)
                root.model.resume()
        }
    }
}
