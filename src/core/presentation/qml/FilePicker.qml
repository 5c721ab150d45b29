import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Vesk.Presentation

// Picks files to open, in the application's own dialog form: the toolkit's file dialog writes
// sizes as "KiB", clips its filter list and takes no theme, and no translation reaches those.
// Folders come first, then the files that match `nameFilters`; a click opens a folder or
// chooses a file, a double click or "Открыть" takes it (`accepted`, with `selectedFile`). With
// `multiple`, a click adds a file to the choice or takes it out again, and `selectedFiles`
// holds them in the order chosen. With `saving` it asks where to save instead: a name field
// under the list holds `fileName`, a click on a file takes its name, and "Сохранить" gives the
// named file in the listed folder as `selectedFile`. Names are the file system's: drawn as plain
// text.
AppDialog {
    id: root
    // The folder it opens in, each time it opens.
    property url folder: FilePlaces.pictures
    // Globs of the files listed ("*.jpg"); folders are always listed.
    property var nameFilters: []
    // What the listed files are, under the list.
    property string filterLabel
    property url selectedFile
    property bool multiple: false
    // With `multiple`: the files chosen, in order; otherwise the one file or none.
    property var selectedFiles: []
    // The folder listed now.
    property url currentFolder
    // Asks for a file to save rather than files to open.
    property bool saving: false
    // With `saving`: the name the field opens with.
    property string fileName
    // With `saving`: the field's name in the listed folder; empty while the name cannot be one.
    readonly property url savedFile: root.saving && root.nameUsable(nameField.text)
        ? root.fileIn(root.currentFolder, nameField.text.trim()) : ""
    // With `saving`: something of that name is there already and would be replaced.
    readonly property bool replaces: root.savedFile.toString().length > 0 && everything.count >= 0
        && everything.status === FolderListModel.Ready && everything.indexOf(root.savedFile) >= 0

    preferredWidth: 560
    height: Math.min(600, parent ? parent.height - 32 : 600)
    title: "Выбрать файл"

    onAboutToShow: {
        root.openFolder(root.folder)
        nameField.text = root.fileName
    }
    onOpened: {
        if (root.saving)
            nameField.forceActiveFocus()
    }

    function openFolder(folder) {
        root.selectedFile = ""
        root.selectedFiles = []
        root.currentFolder = folder
        list.positionViewAtBeginning()
    }

    // "12 кБ", "3,4 МБ": the locale's own units rather than the IEC ones.
    function sizeText(bytes) {
        return Qt.locale().formattedDataSize(bytes, bytes < 1024 * 1024 ? 0 : 1,
                                             Locale.DataSizeTraditionalFormat)
    }

    function isChosen(url) {
        return root.selectedFiles.some(chosen => chosen.toString() === url.toString())
    }

    // A click on a file: the one choice, or with `multiple` one more or one fewer.
    function choose(url) {
        if (!root.multiple) {
            root.selectedFile = url
            root.selectedFiles = [url]
        } else if (root.isChosen(url)) {
            root.selectedFiles = root.selectedFiles.filter(
                chosen => chosen.toString() !== url.toString())
            root.selectedFile = root.selectedFiles.length > 0 ? root.selectedFiles[0] : ""
        } else {
            root.selectedFiles = root.selectedFiles.concat([url])
            root.selectedFile = root.selectedFiles[0]
        }
    }

    // A name the file system takes within a folder.
    function nameUsable(name) {
        const trimmed = name.trim()
        return trimmed.length > 0 && trimmed !== "." && trimmed !== ".." && trimmed.indexOf("/") < 0
    }

    function fileIn(folder, name) {
        return folder.toString().replace(/\/+$/, "") + "/" + encodeURIComponent(name)
    }

    function save() {
        if (root.savedFile.toString().length === 0)
            return
        root.selectedFile = root.savedFile
        root.selectedFiles = [root.savedFile]
        root.accept()
    }

    function folderText(url) {
        const text = decodeURIComponent(url.toString().replace(/^file:\/\//, ""))
        return text.length > 0 ? text : "/"
    }

    // Every entry of the listed folder, filtered or not, for what a saved name would replace.
    FolderListModel {
        id: everything
        folder: root.saving ? root.currentFolder : ""
        showDirs: true
        showHidden: true
        showDotAndDotDot: false
    }

    contentItem: ColumnLayout {
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            AppToolButton {
                objectName: "filePickerUp"
                text: "\u{2191}"
                font.pixelSize: Theme.titleLarge
                enabled: folders.parentFolder.toString().length > 0
                ToolTip.visible: hovered
                ToolTip.text: "Наверх"
                Accessible.name: "Наверх"
                onClicked: root.openFolder(folders.parentFolder)
            }
            Label {
                objectName: "filePickerFolder"
                Layout.fillWidth: true
                text: root.folderText(root.currentFolder)
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.bodyMedium
            }
        }

        ListView {
            id: list
            objectName: "filePickerList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { }
            model: FolderListModel {
                id: folders
                folder: root.currentFolder
                showDirsFirst: true
                showDotAndDotDot: false
                showHidden: false
                caseSensitive: false
                sortCaseSensitive: false
                nameFilters: root.nameFilters
            }
            delegate: ItemDelegate {
                id: entry
                required property string fileName
                required property url fileUrl
                required property bool fileIsDir
                required property var fileSize
                required property date fileModified
                objectName: "filePickerEntry"
                width: ListView.view.width
                highlighted: !entry.fileIsDir && root.isChosen(entry.fileUrl)
                onClicked: {
                    if (entry.fileIsDir)
                        root.openFolder(entry.fileUrl)
                    else if (root.saving)
                        nameField.text = entry.fileName
                    else
                        root.choose(entry.fileUrl)
                }
                onDoubleClicked: {
                    if (entry.fileIsDir || root.saving)
                        return
                    // The first click of the two already chose it (or, with `multiple`, took
                    // an earlier choice back).
                    if (!root.isChosen(entry.fileUrl))
                        root.choose(entry.fileUrl)
                    root.accept()
                }
                background: Rectangle {
                    radius: 8
                    color: entry.highlighted ? Theme.primaryContainer : Theme.surfaceVariant
                    visible: entry.highlighted || entry.hovered || entry.down
                }
                contentItem: RowLayout {
                    spacing: 12
                    Label {
                        text: entry.fileIsDir ? "\u{1F4C1}" : "\u{1F5BC}"
                        font.pixelSize: Theme.titleMedium
                        color: Theme.textOnSurface
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            Layout.fillWidth: true
                            text: entry.fileName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            color: Theme.textOnSurface
                            font.pixelSize: Theme.bodyMedium
                        }
                        Label {
                            objectName: "filePickerDetails"
                            Layout.fillWidth: true
                            visible: !entry.fileIsDir
                            text: root.sizeText(entry.fileSize) + " · "
                                + entry.fileModified.toLocaleString(Qt.locale(), "d MMMM yyyy, HH:mm")
                            elide: Text.ElideRight
                            color: Theme.textOnSurfaceVariant
                            font.pixelSize: Theme.labelSize
                        }
                    }
                }
            }
            Label {
                objectName: "filePickerEmpty"
                anchors.centerIn: parent
                width: parent.width - 32
                visible: folders.status === FolderListModel.Ready && list.count === 0
                text: "В этой папке нет подходящих файлов."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
            }
        }

        AppTextField {
            id: nameField
            objectName: "filePickerName"
            Layout.fillWidth: true
            visible: root.saving
            placeholderText: "Имя файла"
            onAccepted: root.save()
        }
        Label {
            objectName: "filePickerReplaces"
            Layout.fillWidth: true
            visible: root.replaces
            text: "Файл с таким именем уже есть в этой папке и будет заменён."
            wrapMode: Text.Wrap
            color: Theme.error
            font.pixelSize: Theme.labelSize
        }

        Label {
            objectName: "filePickerFilter"
            Layout.fillWidth: true
            visible: text.length > 0
            text: root.multiple && root.selectedFiles.length > 0
                  ? "Выбрано: " + root.selectedFiles.length
                    + (root.filterLabel.length > 0 ? " · " + root.filterLabel : "")
                  : root.filterLabel
            wrapMode: Text.Wrap
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.labelSize
        }
    }

    footer: DialogButtons {
        TextButton {
            objectName: "filePickerCancel"
            text: "Отмена"
            onClicked: root.reject()
        }
        // One button for both forms: the button box keeps a place for a hidden one.
        FilledButton {
            objectName: root.saving ? "filePickerSave" : "filePickerOpen"
            text: !root.saving ? "Открыть" : root.replaces ? "Заменить" : "Сохранить"
            enabled: root.saving ? root.savedFile.toString().length > 0
                                 : root.selectedFiles.length > 0
            onClicked: root.saving ? root.save() : root.accept()
        }
    }
}
