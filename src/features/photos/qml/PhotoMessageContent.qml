import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Photos

// The photo area of a bubble: waits for the account's photo runtime, offers to make it again
// when that failed, and shows the thumbnail while it is open.
Item {
    id: root
    required property PhotoMessageContentModel content
    // While the chat selects messages, a tap selects instead of opening.
    property bool tapOverride: false
    signal openViewer(PhotoThumbnailModel thumbnail)
    signal overrideTapped()

    implicitWidth: loader.item ? loader.item.implicitWidth : 48
    implicitHeight: loader.item ? loader.item.implicitHeight : 48

    Loader {
        id: loader
        sourceComponent: root.content.state === "loading" ? spinner
            : root.content.state === "failed" ? retry
            : root.content.state === "ready" && root.content.thumbnail ? thumbnailView : null
    }
    Component {
        id: spinner
        BusyIndicator { width: 32; height: 32; running: true }
    }
    Component {
        id: retry
        TextButton {
            objectName: "photoContentRetry"
            text: "\u{21BB} Открыть фотографию"
            onClicked: root.content.retry()
        }
    }
    Component {
        id: thumbnailView
        PhotoThumbnail {
            id: view
            thumbnail: root.content.thumbnail
            onOpenViewer: root.openViewer(root.content.thumbnail)
            Binding {
                target: view.thumbnail
                property: "tapOverride"
                value: root.tapOverride
            }
            Connections {
                target: view.thumbnail
                function onSelectionToggled() { root.overrideTapped() }
            }
        }
    }
}
