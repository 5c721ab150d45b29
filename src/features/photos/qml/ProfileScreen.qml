import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// The own profile: avatar, display name (editable), nickname and registration date.
Rectangle {
    id: root
    objectName: "profileScreen"
    required property ProfileScreenModel screenModel
    // While the account is busy (a log-out runs) the page cannot be left.
    property bool accountBusy: false
    signal back()

    color: Theme.background

    // Escape goes back as the arrow does; a crop page or viewer over the page takes it first.
    DialogKeys {
        scope: root
        active: !cropLoader.active && !viewerLoader.active
        rejectButton: header.backButton
    }

    Connections {
        target: root.screenModel
        function onNotice(message) { notice.show(message) }
        function onCropRequested() { cropLoader.active = true }
        function onAvatarOpened(image) { viewerLoader.open(image) }
        function onFileDialogRequested() { fileDialog.open() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PageHeader {
            id: header
            Layout.fillWidth: true
            title: "Профиль"
            backName: "profileBack"
            onBackClicked: if (!root.accountBusy) root.back()
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "profileLoading"
                anchors.centerIn: parent
                visible: root.screenModel.phase === "loading"
                running: visible
            }

            ColumnLayout {
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 400)
                visible: root.screenModel.phase === "failed"
                spacing: 16
                Label {
                    objectName: "profileFailure"
                    Layout.fillWidth: true
                    text: root.screenModel.failureText
                    color: Theme.textOnSurface
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                FilledButton {
                    objectName: "profileRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Повторить"
                    onClicked: root.screenModel.retry()
                }
            }

            Flickable {
                anchors.fill: parent
                visible: root.screenModel.phase === "loaded"
                contentHeight: details.implicitHeight + 48
                clip: true

                ColumnLayout {
                    id: details
                    width: Math.min(root.width - 32, 400)
                    x: (root.width - width) / 2
                    y: 24
                    spacing: 12

                    // The avatar control: one round button.
                    AbstractButton {
                        id: avatarButton
                        objectName: "profileAvatar"
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 96
                        implicitHeight: 96
                        enabled: !root.screenModel.avatarBusy
                        Accessible.name: "Фото профиля"
                        // A sheet of one row is no choice: without a photo this picks one.
                        onClicked: avatarMenu.hasAvatar ? avatarMenu.open() : fileDialog.open()
                        contentItem: Item {
                            UserAvatar {
                                size: 96
                                userId: root.screenModel.userId
                                nickname: root.screenModel.nickname
                                displayName: root.screenModel.displayName
                                avatarId: root.screenModel.avatarId
                                images: root.screenModel.images
                            }
                            Rectangle {
                                visible: root.screenModel.avatarBusy
                                anchors.fill: parent
                                radius: width / 2
                                color: "#88000000"
                                BusyIndicator {
                                    anchors.centerIn: parent
                                    width: 40
                                    height: 40
                                    // Hidden, a running indicator still keeps the window drawing.
                                    running: visible
                                    palette.dark: "white"
                                }
                            }
                            Rectangle {
                                width: 30
                                height: 30
                                radius: 15
                                x: parent.width - width + 2
                                y: parent.height - height + 2
                                color: Theme.primary
                                border.color: Theme.background
                                border.width: 2
                                ToolTip.visible: avatarButton.hovered
                                ToolTip.text: "Изменить фото"
                                Label {
                                    anchors.centerIn: parent
                                    text: "\u{25C9}"
                                    font.pixelSize: 14
                                    color: Theme.textOnPrimary
                                }
                            }
                        }
                    }

                    // The name, or its editor.
                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: !root.screenModel.editing
                        spacing: 4
                        Label {
                            objectName: "profileName"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: root.screenModel.displayName !== ""
                                ? root.screenModel.displayName : "Имя не указано"
                            textFormat: Text.PlainText
                            color: Theme.textOnSurface
                            font.pixelSize: Theme.titleLarge
                            wrapMode: Text.Wrap
                        }
                        TextButton {
                            objectName: "profileEditName"
                            Layout.alignment: Qt.AlignHCenter
                            text: "\u{270E} Изменить имя"
                            onClicked: root.screenModel.startEditing()
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: root.screenModel.editing
                        spacing: 4
                        Label {
                            text: "Имя"
                            color: Theme.textOnSurfaceVariant
                            font.pixelSize: Theme.labelSize
                        }
                        AppTextField {
                            id: nameField
                            objectName: "profileNameField"
                            Layout.fillWidth: true
                            maximumLength: 64
                            enabled: !root.screenModel.saving
                            text: root.screenModel.editorText
                            onAccepted: root.screenModel.save(text)
                            onVisibleChanged: if (visible) forceActiveFocus()
                        }
                        Label {
                            objectName: "profileNameNote"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: root.screenModel.errorText !== ""
                                ? root.screenModel.errorText : "Оставьте пустым, чтобы удалить имя"
                            color: root.screenModel.errorText !== ""
                                ? Theme.error : Theme.textOnSurfaceVariant
                            font.pixelSize: Theme.labelSize
                        }
                        RowLayout {
                            Layout.alignment: Qt.AlignRight
                            TextButton {
                                objectName: "profileCancelName"
                                text: "Отмена"
                                enabled: !root.screenModel.saving
                                onClicked: root.screenModel.cancelEditing()
                            }
                            FilledButton {
                                objectName: "profileSaveName"
                                text: root.screenModel.saving ? "" : "Сохранить"
                                enabled: !root.screenModel.saving
                                onClicked: root.screenModel.save(nameField.text)
                                BusyIndicator {
                                    anchors.centerIn: parent
                                    width: 24
                                    height: 24
                                    visible: root.screenModel.saving
                                    running: visible
                                }
                            }
                        }
                    }

                    ProfileInfoRow {
                        objectName: "profileNickname"
                        Layout.fillWidth: true
                        Layout.topMargin: 12
                        glyph: "@"
                        title: root.screenModel.nickname
                        subtitle: "Ник нельзя изменить"
                    }
                    ProfileInfoRow {
                        objectName: "profileRegistered"
                        Layout.fillWidth: true
                        glyph: "\u{25A6}"
                        title: root.screenModel.registeredText
                        subtitle: "Дата регистрации"
                    }
                }
            }
        }
    }

    // The avatar's choices, as a sheet at the bottom.
    Drawer {
        id: avatarMenu
        objectName: "profileAvatarMenu"
        edge: Qt.BottomEdge
        width: root.width
        height: menuColumn.implicitHeight + 24
        readonly property bool hasAvatar: root.screenModel.avatarId !== ""
        background: Rectangle {
            color: Theme.surface
            radius: 16
            Rectangle { // square lower corners of the sheet
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                height: 16
                color: Theme.surface
            }
        }
        // Rows of a touch sheet: full height, in the theme's colours.
        component SheetRow: ItemDelegate {
            id: sheetRow
            Layout.fillWidth: true
            implicitHeight: 48
            leftPadding: 24
            rightPadding: 24
            contentItem: Label {
                text: sheetRow.text
                color: Theme.textOnSurface
                font.pixelSize: Theme.bodyLarge
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                color: sheetRow.down || sheetRow.hovered ? Theme.surfaceVariant : "transparent"
            }
        }
        ColumnLayout {
            id: menuColumn
            y: 12
            width: parent.width
            spacing: 0
            SheetRow {
                objectName: "profileAvatarOpen"
                visible: avatarMenu.hasAvatar
                text: "Открыть фото"
                onClicked: {
                    avatarMenu.close()
                    root.screenModel.openAvatar()
                }
            }
            SheetRow {
                objectName: "profileAvatarPick"
                text: avatarMenu.hasAvatar ? "Заменить фото" : "Выбрать фото"
                onClicked: { avatarMenu.close(); fileDialog.open() }
            }
            SheetRow {
                objectName: "profileAvatarDelete"
                visible: avatarMenu.hasAvatar
                text: "Удалить фото"
                onClicked: { avatarMenu.close(); root.screenModel.deleteAvatar() }
            }
        }
    }

    FilePicker {
        id: fileDialog
        objectName: "profileFileDialog"
        title: "Выбрать фото"
        folder: root.screenModel.pictureFolder
        nameFilters: ["*.jpg", "*.jpeg", "*.png", "*.webp", "*.bmp", "*.gif", "*.heic"]
        filterLabel: "Изображения: JPEG, PNG, WebP, BMP, GIF, HEIC"
        onAccepted: root.screenModel.avatarFileChosen(selectedFile)
    }

    Loader {
        id: cropLoader
        objectName: "profileCropLoader"
        anchors.fill: parent
        active: false
        z: 50
        sourceComponent: AvatarCropScreen {
            image: root.screenModel.cropImage
            onDone: function(scale, tx, ty, frame) {
                cropLoader.active = false
                root.screenModel.cropChosen(scale, tx, ty, frame)
            }
            onCancelled: {
                cropLoader.active = false
                root.screenModel.cropCancelled()
            }
        }
    }

    Loader {
        id: viewerLoader
        anchors.fill: parent
        active: false
        z: 50
        property var picture
        function open(image) { picture = image; active = true }
        sourceComponent: AvatarViewer {
            image: viewerLoader.picture
            title: root.screenModel.displayName !== ""
                ? root.screenModel.displayName : root.screenModel.nickname
            onClosed: { viewerLoader.active = false; viewerLoader.picture = undefined }
        }
    }

    TransientNotice {
        id: notice
        objectName: "profileNotice"
    }
}
