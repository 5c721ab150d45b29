import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// A row with a title, an optional subtitle and an optional control at its end. Pressing the
// row (not the control) reports `clicked` when `pressable`.
ItemDelegate {
    id: root
    property string title
    property string subtitle
    property bool pressable: true
    property string trailingIcon
    default property alias trailing: end.data
    // The control goes below the texts: beside them it would squeeze them a word to a line.
    property bool trailingBelow: false

    Layout.fillWidth: true
    hoverEnabled: root.pressable
    down: root.pressable && pressed
    focusPolicy: root.pressable ? Qt.StrongFocus : Qt.NoFocus
    leftPadding: 16
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
    // A row is no button of its own: Enter opens it as Space does.
    Keys.onReturnPressed: event => root.enterPressed(event)
    Keys.onEnterPressed: event => root.enterPressed(event)

    // A row that opens nothing leaves Enter, which its control passed on, to the page.
    function enterPressed(event) {
        event.accepted = root.pressable
        if (root.pressable && root.enabled)
            root.clicked()
    }

    // On the row's own edge: the card beside it and the page's scroll clip what lies outside.
    FocusRing {
        cornerRadius: 16
        outset: 0
        shown: root.visualFocus
    }

    // The card draws the surface: a square row background would cut its round corners. A
    // pressed or hovered row shows as a rounded highlight inside the card.
    background: Rectangle {
        x: 4
        width: root.width - 8
        height: root.height
        radius: 16
        color: Theme.surfaceVariant
        visible: root.pressable && (root.down || root.hovered)
        opacity: root.down ? 1 : 0.6
    }

    contentItem: GridLayout {
        columns: root.trailingBelow ? 1 : 3
        columnSpacing: 12
        rowSpacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: root.objectName + "Title"
                color: Theme.textOnSurface
                Layout.fillWidth: true
                // A note of a subtitle alone keeps no empty line above it.
                visible: text.length > 0
                text: root.title
                font.pixelSize: Theme.bodyLarge
                wrapMode: Text.Wrap
            }
            Label {
                objectName: root.objectName + "Subtitle"
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.subtitle
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize + 1
                wrapMode: Text.Wrap
            }
        }
        Icon {
            visible: root.trailingIcon.length > 0
            name: root.trailingIcon
            size: 18
            color: Theme.textOnSurfaceVariant
        }
        Item {
            id: end
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }
}
