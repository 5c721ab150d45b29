import QtQuick
import QtQuick.Dialogs
import App.Photos

// Where a chat photo is saved: the file dialog that answers the photo runtime's save requests,
// opened on the suggested name in the pictures folder.
Item {
    id: root

    PhotoSaveDialogModel {
        id: panel
        objectName: "photoSaveDialogModel"
        onOpenRequested: file => {
            dialog.selectedFile = file
            dialog.open()
        }
    }
    FileDialog {
        id: dialog
        objectName: "photoSaveDialog"
        // Made inside a loaded part, before it is in a window: without this it never shows.
        parentWindow: root.Window.window
        title: "Сохранить фотографию"
        fileMode: FileDialog.SaveFile
        nameFilters: ["JPEG (*.jpg)"]
        onAccepted: panel.chosen(selectedFile.toString())
        onRejected: panel.chosen("")
    }
}
