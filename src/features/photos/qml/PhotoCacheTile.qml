import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Photos

// The settings page's entries for the local photo cache: its size and clearing it.
ColumnLayout {
    id: root
    required property PhotoCacheTileModel tile
    signal notice(string message)
    spacing: 8

    Connections {
        target: root.tile
        function onNotice(message) { root.notice(message) }
    }

    // The size choice goes below its texts where beside them it would squeeze them a word to a
    // line (a narrow window, large text).
    GridLayout {
        Layout.fillWidth: true
        columns: root.width - sizeChoice.implicitWidth - 12 < Theme.bodyLarge * 11 ? 1 : 2
        columnSpacing: 12
        rowSpacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "photoCacheTitle"
                Layout.fillWidth: true
                text: "Хранить фото на устройстве"
                color: Theme.textOnSurface
                font.pixelSize: Theme.bodyLarge
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: "Старые фото на сервере могут удаляться. При заполнении вытесняются самые давние снимки на этом устройстве."
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize
                wrapMode: Text.Wrap
            }
        }
        AppComboBox {
            id: sizeChoice
            objectName: "photoCacheSize"
            Layout.maximumWidth: root.width
            model: root.tile.labels
            currentIndex: root.tile.currentIndex
            implicitContentWidthPolicy: ComboBox.WidestText
            onActivated: function(index) { root.tile.choose(index) }
        }
    }

    ItemDelegate {
        id: clearEntry
        objectName: "photoCacheClear"
        Layout.fillWidth: true
        // The card draws the surface.
        background: null
        // Its texts line up with the size entry's above.
        leftPadding: 0
        rightPadding: 0
        enabled: !root.tile.clearing
        // Tab reaches it as any button, and Enter clears as Space does.
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: event => { clearEntry.clicked(); event.accepted = true }
        Keys.onEnterPressed: event => { clearEntry.clicked(); event.accepted = true }
        contentItem: RowLayout {
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: "Очистить кеш фотографий"
                    color: Theme.textOnSurface
                    font.pixelSize: Theme.bodyLarge
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "История сохранится. Фото, уже удалённые с сервера, после очистки открыть не получится."
                    color: Theme.textOnSurfaceVariant
                    font.pixelSize: Theme.labelSize
                    wrapMode: Text.Wrap
                }
            }
            BusyIndicator {
                visible: root.tile.clearing
                running: visible
                implicitWidth: 24
                implicitHeight: 24
            }
        }
        onClicked: root.tile.clear()

        // Beside the texts, which start at its edge, and clear of the size entry above.
        FocusRing {
            cornerRadius: 12
            outset: 8
            shown: clearEntry.visualFocus
        }
    }
}
