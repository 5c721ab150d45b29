import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A text field of several lines in the theme, the same rounded box as AppTextField. Enter makes
// a new line; Tab and Shift+Tab move on as in every other field, and Ctrl+Enter presses
// `mainButton`.
TextArea {
    id: root
    // The screen's main button, which Ctrl+Enter presses; none: Ctrl+Enter does nothing.
    property Item mainButton: null

    function moveFocus(forward) {
        const next = root.nextItemInFocusChain(forward)
        if (next && next !== root)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Keys.onTabPressed: event => { root.moveFocus(true); event.accepted = true }
    Keys.onBacktabPressed: event => { root.moveFocus(false); event.accepted = true }
    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                && (event.modifiers & Qt.ControlModifier)) {
            event.accepted = true
            const button = root.mainButton
            if (button && button.visible && button.enabled)
                button.clicked()
        }
    }

    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    wrapMode: TextEdit.Wrap
    color: Theme.textOnSurface
    placeholderTextColor: Theme.textOnSurfaceVariant
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.textOnPrimaryContainer
    font.pixelSize: Theme.bodyLarge
    cursorDelegate: RestingCursor {}

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 44
        radius: 12
        color: Theme.surfaceVariant
        border.width: root.activeFocus ? 2 : 1
        border.color: root.activeFocus ? Theme.primary : "transparent"
        opacity: root.enabled ? 1.0 : 0.6
    }
}
