import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// The photos about to be sent, each with an optional caption; sending hands them over one by
// one and can be resumed after a failure.
Rectangle {
    id: root
    objectName: "photoComposeScreen"
    required property PhotoComposeModel composeModel
    signal back()

    color: Theme.background

    function leave() {
        if (composeModel.mayLeave())
            root.back()
    }

    // Escape leaves as the back arrow does.
    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: root.leave()
    }

    // The keyboard starts in the first photo's caption.
    function takeKeyboard() {
        const first = list.itemAtIndex(0)
        if (first && first.caption.visible && first.caption.enabled)
            first.caption.forceActiveFocus()
    }
    onVisibleChanged: if (visible) Qt.callLater(root.takeKeyboard)
    Component.onCompleted: Qt.callLater(root.takeKeyboard)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PageHeader {
            Layout.fillWidth: true
            title: root.composeModel.title
            backName: "photoComposeBack"
            onBackClicked: root.leave()
        }

        ColumnLayout {
            visible: !root.composeModel.closed
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 640
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 16
            spacing: 12

            ListView {
                id: list
                objectName: "photoComposeList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 16
                model: root.composeModel.count
                delegate: ColumnLayout {
                    id: entry
                    required property int index
                    property alias caption: caption
                    // The preview is decoded meanwhile, off the window's thread.
                    readonly property bool settled: index < root.composeModel.previewsReady
                    width: ListView.view.width
                    spacing: 8

                    Item {
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(300, preview.sourceHeight > 0
                            ? width * preview.sourceHeight / Math.max(1, preview.sourceWidth) : 80)
                        DecodedImage {
                            id: preview
                            anchors.fill: parent
                            image: root.composeModel.preview(
                                root.composeModel.closed || !entry.settled ? -1 : entry.index)
                        }
                        BusyIndicator {
                            objectName: "photoPreviewBusy" + entry.index
                            anchors.centerIn: parent
                            visible: !entry.settled
                            running: visible
                        }
                        Label {
                            objectName: "photoPreviewProblem" + entry.index
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width)
                            visible: entry.settled && preview.sourceWidth === 0
                            text: entry.settled ? root.composeModel.previewProblem(entry.index) : ""
                            color: Theme.textOnSurfaceVariant
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                        }
                    }
                    RowLayout {
                        visible: entry.index < root.composeModel.sentCount
                        spacing: 8
                        Label { text: "\u{2713}"; color: Theme.primary }
                        Label {
                            objectName: "photoQueued" + entry.index
                            text: "В очереди отправки"
                            color: Theme.textOnSurfaceVariant
                        }
                    }
                    ColumnLayout {
                        visible: entry.index >= root.composeModel.sentCount
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            text: "Подпись"
                            color: Theme.textOnSurfaceVariant
                            font.pixelSize: Theme.labelSize
                        }
                        AppTextArea {
                            id: caption
                            objectName: "photoCaption" + entry.index
                            Layout.fillWidth: true
                            Layout.maximumHeight: 4 * font.pixelSize * 1.6
                            placeholderText: "Необязательно"
                            enabled: !root.composeModel.sending
                            mainButton: sendButton
                            text: root.composeModel.caption(entry.index)
                            onTextChanged: {
                                if (length > 7951)
                                    remove(7951, length)
                                root.composeModel.setCaption(entry.index, text)
                            }
                        }
                    }
                }
            }

            Label {
                objectName: "photoComposeError"
                Layout.fillWidth: true
                visible: root.composeModel.errorText !== ""
                text: root.composeModel.errorText
                color: Theme.error
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                BusyIndicator {
                    objectName: "photoComposeSending"
                    visible: root.composeModel.sending
                    running: visible
                    implicitWidth: 24
                    implicitHeight: 24
                }
                FilledButton {
                    id: sendButton
                    objectName: "photoComposeSend"
                    enabled: !root.composeModel.sending
                    text: (root.composeModel.sending ? "" : "\u{27A4}  ") + root.composeModel.sendLabel
                    onClicked: root.composeModel.send()
                }
            }
        }
    }
}
