import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// A page's title bar: the back arrow, the title, then the actions given as children. It stands
// on the page's colour with room above the title, so the title neither touches the window's
// edge nor shows the content scrolled beneath it.
ToolBar {
    id: root
    property string title
    // The back arrow's objectName; none: the page has no arrow.
    property string backName
    property bool backEnabled: true
    default property alias actions: actionRow.data
    signal backClicked()
    // The back arrow, for a page whose Escape goes back.
    readonly property Item backButton: back

    topPadding: 8
    bottomPadding: 8
    leftPadding: 4
    rightPadding: 8

    background: Rectangle {
        color: Theme.background
    }

    contentItem: RowLayout {
        spacing: 4
        AppToolButton {
            id: back
            objectName: root.backName
            visible: root.backName.length > 0
            enabled: root.backEnabled
            text: "\u{2190}"
            font.pixelSize: Theme.titleLarge
            ToolTip.visible: hovered
            ToolTip.text: "Назад"
            Accessible.name: "Назад"
            onClicked: root.backClicked()
        }
        Label {
            objectName: root.objectName.length > 0 ? root.objectName + "Title" : ""
            Layout.fillWidth: true
            Layout.leftMargin: root.backName.length > 0 ? 4 : 12
            text: root.title
            textFormat: Text.PlainText
            // A long title at a large text size takes a second line rather than lose its end.
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: Theme.textOnSurface
            font.pixelSize: Theme.titleLarge
            font.weight: Font.DemiBold
        }
        RowLayout {
            id: actionRow
            spacing: 0
        }
    }
}
