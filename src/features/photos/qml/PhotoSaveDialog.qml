import QtQuick
import Vesk.Presentation
import App.Photos

// Where a chat photo is saved: the application's own picker in its saving form, answering the
// photo runtime's save requests, opened on the suggested name in the pictures folder.
Item {
    id: root

    PhotoSaveDialogModel {
        id: panel
        objectName: "photoSaveDialogModel"
        onOpenRequested: file => {
            const at = file.lastIndexOf("/")
            dialog.folder = file.substring(0, at)
            let name = file.substring(at + 1)
            try {
                name = decodeURIComponent(name)
            } catch (e) {
                // Not percent-encoded after all: the name as it came.
            }
            dialog.fileName = name
            dialog.open()
        }
    }
    FilePicker {
        id: dialog
        objectName: "photoSaveDialog"
        title: "Сохранить фотографию"
        saving: true
        nameFilters: ["*.jpg", "*.jpeg"]
        filterLabel: "Фотографии JPEG"
        onAccepted: panel.chosen(selectedFile.toString())
        // Closed any other way (Escape, "Отмена", a click outside) it cancels; after the
        // accepted answer this comes too late to count.
        onClosed: Qt.callLater(panel.chosen, "")
    }
}
