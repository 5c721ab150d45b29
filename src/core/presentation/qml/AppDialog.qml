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

    // Enter's button: Enter in a one-line field goes on to the next field shown, and from the
    // last one presses it (DialogKeys). None: Enter is left to the fields.
    property Item acceptButton: null
    // Escape's button, for a dialog that does not close by itself on Escape (a back step, a
    // cancel that must clear what was typed).
    property Item rejectButton: null
    // A value, not a child: a dialog's children go into its content item, which the dialog
    // itself replaces.
    readonly property DialogKeys keys: DialogKeys {
        scope: root.contentItem ? root.contentItem.parent : null
        fieldScope: root.contentItem
        active: root.opened
        acceptButton: root.acceptButton
        rejectButton: root.rejectButton
    }

    // What held the keyboard when the dialog opened gets it back when it closes, whichever way
    // (Escape, a button, a click outside): the toolkit leaves it on the window itself. Not when
    // something took it meanwhile on purpose (a field the dialog chose, the screen beneath that
    // takes it when the dialog goes); a dialog's own `closed` handler runs after this one.
    property Item opener: null
    property int openerReason: Qt.OtherFocusReason
    readonly property Item card: root.contentItem ? root.contentItem.parent : null
    function focused() {
        return root.parent ? root.parent.Window.activeFocusItem : null
    }
    function holds(outer, inner) {
        for (let p = inner; p; p = p.parent) {
            if (p === outer)
                return true
        }
        return false
    }
    // The reason too: a button reached with Tab shows its ring again.
    onAboutToShow: {
        const f = root.focused()
        root.opener = f && !root.holds(root.card, f) ? f : null
        root.openerReason = f && f.focusReason !== undefined ? f.focusReason : Qt.OtherFocusReason
    }
    onClosed: {
        const back = root.opener
        root.opener = null
        if (!back || !back.visible || !back.enabled)
            return
        const f = root.focused()
        if (f && !root.holds(f, back) && !root.holds(root.card, f))
            return
        back.forceActiveFocus(root.openerReason)
    }

    // The keyboard goes to the first field, as in any desktop dialog; a dialog that gave it to
    // another of its fields keeps that choice.
    onOpened: {
        if (!root.contentItem || root.contentItem.activeFocus)
            return
        const shown = root.keys.fields()
        if (shown.length > 0)
            shown[0].forceActiveFocus()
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
