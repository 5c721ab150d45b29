import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The link preview above the input: the loaded preview's host and title, or an offer to load it.
RowLayout {
    id: root
    property var model // ChatComposerModel

    readonly property bool shown: !!root.model && root.model.previewShown
    readonly property bool offered: !!root.model && root.model.previewOffered
    visible: shown || offered
    spacing: 8

    ComposerGlyph {
        name: "link"
        color: Theme.primary
    }
    ReplyQuoteView {
        objectName: "composerPreviewQuote"
        visible: root.shown
        Layout.fillWidth: true
        framed: false
        author: root.model ? root.model.previewHost : ""
        text: root.model ? root.model.previewTitle : ""
    }
    BusyIndicator {
        objectName: "composerPreviewLoading"
        visible: root.offered && root.model.previewLoading
        running: visible
        Layout.preferredWidth: 20
        Layout.preferredHeight: 20
    }
    TextButton {
        objectName: "composerPreviewShow"
        visible: root.offered && !root.model.previewLoading
        text: "Показать превью"
        onClicked: root.model.requestPreview()
    }
    Item {
        visible: root.offered
        Layout.fillWidth: true
    }
    AppToolButton {
        objectName: "composerPreviewClose"
        text: "\u{2715}"
        Accessible.name: "Без превью"
        ToolTip.visible: hovered
        ToolTip.text: "Без превью"
        onClicked: root.model.dismissPreview()
    }
}
