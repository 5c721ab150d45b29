import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A choice from a short list of texts in the theme: a rounded box with its chevron, and the
// list on a rounded card below it. The model is a list of texts.
ComboBox {
    id: root

    leftPadding: 16
    rightPadding: 16 + 20
    topPadding: 8
    bottomPadding: 8
    font.pixelSize: Theme.bodyMedium

    // A text input, not a label: the box measures its widest choice (WidestText) only on one.
    contentItem: TextInput {
        text: root.displayText
        font: root.font
        color: Theme.textOnSurface
        verticalAlignment: Text.AlignVCenter
        readOnly: true
        enabled: false
        clip: true
    }
    indicator: Canvas {
        x: root.width - width - 16
        y: (root.height - height) / 2
        width: 12
        height: 8
        contextType: "2d"
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = Theme.textOnSurfaceVariant
            ctx.lineWidth = 2
            ctx.lineCap = "round"
            ctx.beginPath()
            ctx.moveTo(1, 1)
            ctx.lineTo(width / 2, height - 1)
            ctx.lineTo(width - 1, 1)
            ctx.stroke()
        }
        Connections {
            target: Theme
            function onDarkChanged() { root.indicator.requestPaint() }
        }
    }
    background: Rectangle {
        implicitWidth: 140
        implicitHeight: 40
        radius: height / 2
        color: Theme.surfaceVariant
        border.width: root.visualFocus || root.popup.visible ? 2 : 0
        border.color: Theme.primary
        opacity: root.enabled ? 1.0 : 0.6
    }

    delegate: ItemDelegate {
        id: entry
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        leftPadding: 12
        rightPadding: 12
        text: entry.modelData
        highlighted: root.highlightedIndex === entry.index
        contentItem: Label {
            text: entry.text
            textFormat: Text.PlainText
            font: root.font
            color: entry.index === root.currentIndex ? Theme.primary : Theme.textOnSurface
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 8
            color: Theme.surfaceVariant
            visible: entry.highlighted || entry.hovered || entry.down
        }
    }

    popup: Popup {
        y: root.height + 4
        width: root.width
        implicitHeight: Math.min(contentItem.implicitHeight + topPadding + bottomPadding, 360)
        padding: 6
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: root.popup.visible ? root.delegateModel : null
            currentIndex: root.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
            ScrollIndicator.vertical: ScrollIndicator { }
        }
        background: Rectangle {
            radius: 12
            color: Theme.surface
            border.color: Theme.surfaceVariant
        }
    }
}
