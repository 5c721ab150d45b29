import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The composer's text field: Enter sends, Shift+Enter breaks the line, Tab and Shift+Tab move on
// as from every other field (a tab character typed into it would push the caret and the text to
// the middle of an empty field, the placeholder gone), the paste shortcut takes a clipboard
// image first, and a right click asks for the context menu. Empty, it has no line for
// Home and End to move along: they (with Ctrl too) go to the chat's ends instead.
TextArea {
    id: root
    property var model // ChatComposerModel
    readonly property real lineHeight: metrics.lineSpacing
    signal contextMenuRequested(real x, real y)
    // Home (false) or End (true) pressed while the field is empty.
    signal edgeRequested(bool newest)

    objectName: "composerInput"
    placeholderText: "Сообщение"
    wrapMode: TextEdit.Wrap
    font.pixelSize: Theme.bodyLarge
    color: Theme.textOnSurface
    selectByMouse: true
    cursorDelegate: RestingCursor {}
    text: root.model ? root.model.text : ""
    onTextChanged: {
        if (root.model && text !== root.model.text)
            root.model.text = text
    }
    background: Rectangle {
        radius: 18
        color: Theme.surfaceVariant
    }
    leftPadding: 12
    rightPadding: 12

    FontMetrics {
        id: metrics
        font: root.font
    }

    function moveFocus(forward) {
        const next = root.nextItemInFocusChain(forward)
        if (next && next !== root)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }
    Keys.onTabPressed: event => { root.moveFocus(true); event.accepted = true }
    Keys.onBacktabPressed: event => { root.moveFocus(false); event.accepted = true }

    function composing() {
        return root.preeditText.length > 0
    }

    Keys.onPressed: event => {
        if (!root.model)
            return
        if ((event.key === Qt.Key_Home || event.key === Qt.Key_End) && root.length === 0
                && !root.composing()
                && (event.modifiers & ~(Qt.ControlModifier | Qt.KeypadModifier)) === 0) {
            event.accepted = true
            root.edgeRequested(event.key === Qt.Key_End)
            return
        }
        if (event.matches(StandardKey.Paste)) {
            event.accepted = true
            root.model.paste()
            return
        }
        if (root.model.handleKey(event.key, event.modifiers, !event.isAutoRepeat, root.composing()))
            event.accepted = true
    }
    Keys.onReleased: event => {
        if (root.model && root.model.handleKey(event.key, event.modifiers, false, root.composing()))
            event.accepted = true
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        cursorShape: Qt.IBeamCursor
        onClicked: mouse => root.contextMenuRequested(mouse.x, mouse.y)
    }
}
