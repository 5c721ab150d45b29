import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The one dialog form of the application: a rounded card centred over the window, its title in
// the large title style, its buttons on the card (DialogButtons). It is centred through anchors:
// the overlay is none until the owner is in a window, and a binding that reads its size then
// fails.
Dialog {
    id: root
    // The widest the card grows on a wide window at the usual text size; larger text widens it
    // as far as the window allows.
    property int preferredWidth: 440

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(Math.round(root.preferredWidth * Math.max(1, Theme.textScale)),
                    (parent ? parent.width : root.preferredWidth + 32) - 32)
    // Kept inside the window, and shortened to fit it, by the toolkit: a height bound to the
    // implicit one loops through a wrapping text.
    margins: 16
    modal: true
    padding: 20
    topPadding: root.title.length > 0 ? 12 : 20
    bottomPadding: 4
    // A popup takes the system's font, not the window's: the body's labels and buttons follow
    // the user's text size only through this.
    font.pixelSize: Theme.bodyMedium

    // The toolkit's controls inside (labels, fields, choices) in the theme's colours, dark too.
    palette.window: Theme.surface
    palette.windowText: Theme.textOnSurface
    palette.text: Theme.textOnSurface
    palette.base: Theme.surfaceVariant
    palette.button: Theme.surfaceVariant
    palette.buttonText: Theme.textOnSurface
    palette.highlight: Theme.primary
    palette.highlightedText: Theme.textOnPrimary

    // The keyboard goes to the first field, as in any desktop dialog; a dialog that gave it to
    // another of its fields keeps that choice.
    onOpened: {
        if (!root.contentItem || root.contentItem.activeFocus)
            return
        // Depth first, in the order the items are laid out.
        const pending = [root.contentItem]
        while (pending.length > 0) {
            const item = pending.pop()
            if (!item || !item.visible || !item.enabled)
                continue
            // Text inputs and text areas: the items with a cursor that can be typed into.
            if (item !== root.contentItem && item.cursorPosition !== undefined
                    && item.readOnly === false) {
                item.forceActiveFocus()
                return
            }
            for (let i = item.children.length - 1; i >= 0; --i)
                pending.push(item.children[i])
        }
    }

    background: Rectangle {
        radius: 16
        color: Theme.surface
        border.color: Theme.surfaceVariant
    }
    // The title wraps inside an item of its own: a wrapping text that the dialog sizes itself
    // loops through the dialog's height.
    header: Item {
        visible: root.title.length > 0
        implicitWidth: titleText.implicitWidth
        implicitHeight: titleText.implicitHeight
        Label {
            id: titleText
            objectName: "dialogTitle"
            width: parent.width
            text: root.title
            // Titles name people: their names are drawn as typed.
            textFormat: Text.PlainText
            padding: 20
            bottomPadding: 0
            color: Theme.textOnSurface
            font.pixelSize: Theme.titleLarge
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
    }
}
