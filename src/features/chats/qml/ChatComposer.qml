import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// The bottom of the chat screen: the reply or edit banner, the link preview row and the input
// row with the photo, emoji and send buttons. Everything it does goes through `model`.
Rectangle {
    id: root
    property var model // ChatComposerModel

    objectName: "chatComposer"
    // Home (false) or End (true) in the empty field: the chat's ends.
    signal edgeRequested(bool newest)
    color: Theme.surface
    implicitHeight: column.implicitHeight + 8
    implicitWidth: 360

    readonly property bool editing: !!root.model && root.model.editing
    readonly property bool replying: !!root.model && root.model.replying

    function focusInput() {
        input.forceActiveFocus()
    }

    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onFocusRequested() { input.forceActiveFocus() }
        function onPasteTextRequested() { input.paste() }
        function onFilesRequested() { files.open() }
        function onComposeRequested(composeModel) { compose.show(composeModel) }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        height: 1
        color: Theme.surfaceVariant
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 4
        spacing: 2

        // The reply or edit banner.
        RowLayout {
            objectName: "composerBanner"
            visible: root.editing || root.replying
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 4
            spacing: 8
            Label {
                text: root.editing ? "\u{270E}" : "\u{21A9}"
                color: Theme.primary
                font.pixelSize: 20
            }
            ReplyQuoteView {
                objectName: "composerBannerQuote"
                Layout.fillWidth: true
                framed: false
                author: root.model ? root.model.bannerAuthor : ""
                text: root.model ? root.model.bannerText : ""
            }
            AppToolButton {
                objectName: "composerBannerClose"
                text: "\u{2715}"
                Accessible.name: root.editing ? "Отменить изменение" : "Отменить ответ"
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: root.editing ? root.model.finishEditing() : root.model.clearReply()
            }
        }

        ComposerPreviewRow {
            objectName: "composerPreviewRow"
            model: root.model
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 4
        }

        // The input row.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 4
            Layout.rightMargin: 8
            Layout.bottomMargin: 4
            spacing: 2

            AppToolButton {
                id: photoButton
                objectName: "composerPhoto"
                Layout.alignment: Qt.AlignBottom
                enabled: !!root.model && root.model.photoEnabled
                contentItem: Item {
                    implicitWidth: 24
                    implicitHeight: 24
                    ComposerGlyph {
                        anchors.centerIn: parent
                        visible: !(root.model && root.model.choosingPhotos)
                        name: "photo"
                        color: Theme.textOnSurfaceVariant
                        opacity: photoButton.enabled ? 1 : 0.4
                    }
                }
                Accessible.name: "Отправить фотографии"
                ToolTip.visible: hovered
                ToolTip.text: "Отправить фотографии"
                onClicked: root.model.choosePhotos()
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    running: !!root.model && root.model.choosingPhotos
                    visible: running
                }
            }
            AppToolButton {
                objectName: "composerEmoji"
                Layout.alignment: Qt.AlignBottom
                contentItem: Item {
                    implicitWidth: 24
                    implicitHeight: 24
                    ComposerGlyph {
                        anchors.centerIn: parent
                        name: "emoji"
                        color: Theme.textOnSurfaceVariant
                    }
                }
                Accessible.name: "Смайлики"
                ToolTip.visible: hovered
                ToolTip.text: "Смайлики"
                onClicked: picker.openAt(this)
            }
            ScrollView {
                id: scroller
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                // One to five lines, then it scrolls.
                Layout.preferredHeight: Math.min(input.implicitHeight,
                    input.topPadding + input.bottomPadding + 5 * input.lineHeight)
                ComposerTextArea {
                    id: input
                    model: root.model
                    onContextMenuRequested: (x, y) => menu.popup(input, x, y)
                    onEdgeRequested: newest => root.edgeRequested(newest)
                }
            }
            RoundButton {
                id: sendButton
                objectName: "composerSend"
                Layout.alignment: Qt.AlignBottom
                implicitWidth: 48
                implicitHeight: 48
                enabled: !!root.model && root.model.sendEnabled
                scale: enabled ? 1.0 : 0.85
                Behavior on scale { NumberAnimation { duration: 150 } }
                Accessible.name: root.editing ? "Сохранить" : "Отправить"
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: root.model.send()
                background: Rectangle {
                    radius: width / 2
                    color: sendButton.enabled ? Theme.primary : Theme.surfaceVariant
                }
                contentItem: Text {
                    text: root.editing ? "\u{2713}" : "\u{27A4}"
                    font.pixelSize: 22
                    color: sendButton.enabled ? Theme.textOnPrimary : Theme.textOnSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }

    AppMenu {
        id: menu
        objectName: "composerMenu"
        MenuItem { text: "Вырезать"; enabled: input.selectedText.length > 0; onTriggered: input.cut() }
        MenuItem { text: "Копировать"; enabled: input.selectedText.length > 0; onTriggered: input.copy() }
        MenuItem { text: "Вставить"; enabled: input.canPaste; onTriggered: input.paste() }
        MenuItem { text: "Выделить всё"; onTriggered: input.selectAll() }
        MenuItem {
            objectName: "composerPasteImage"
            text: "Вставить изображение"
            onTriggered: {
                menu.close()
                root.model.pasteImage()
            }
        }
    }

    EmojiPicker {
        id: picker
        parent: Overlay.overlay
        model: root.model
        onChosen: emoji => {
            const at = root.model.insertEmoji(emoji, input.selectionStart, input.selectionEnd)
            if (at >= 0)
                input.cursorPosition = at
        }
        onClosed: input.forceActiveFocus()
    }

    FilePicker {
        id: files
        objectName: "composerFiles"
        title: "Отправить фотографии"
        multiple: true
        nameFilters: ["*.jpg", "*.jpeg", "*.png", "*.webp", "*.heic", "*.heif", "*.gif", "*.bmp"]
        filterLabel: "Изображения: JPEG, PNG, WebP, HEIC, GIF, BMP"
        onAccepted: root.model.filesChosen(selectedFiles.map(url => url.toString()))
        onRejected: root.model.filesChosen([])
    }

    // The photo compose page over the whole window while it is open.
    Popup {
        id: compose
        objectName: "composerPhotoPage"
        property var page: null
        parent: Overlay.overlay
        x: 0
        y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        padding: 0
        closePolicy: Popup.NoAutoClose

        function show(composeModel) {
            compose.page = composeModel
            compose.open()
        }

        contentItem: Loader {
            active: compose.page !== null
            sourceComponent: PhotoComposeScreen {
                composeModel: compose.page
                onBack: compose.close()
            }
        }
        Connections {
            target: compose.page
            ignoreUnknownSignals: true
            function onFinished() { compose.close() }
            function onDismissed() { compose.close() }
        }
        onClosed: {
            compose.page = null
            if (root.model)
                root.model.composeClosed()
            root.focusInput()
        }
    }
}
