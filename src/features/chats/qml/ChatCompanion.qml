import QtQuick

// A part of the chat screen that another model drives (composer, resume banner, selection bar),
// loaded once its model exists, with that model as its `model`.
Loader {
    id: root
    property string file
    property var model: null

    function reload() {
        if (root.model === null || root.model === undefined) {
            root.source = ""
            return
        }
        root.setSource(Qt.resolvedUrl(root.file), { model: root.model })
    }
    onModelChanged: reload()
    Component.onCompleted: reload()
}
