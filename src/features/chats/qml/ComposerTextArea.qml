import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// The composer's text field: Enter sends, Shift+Enter breaks the line, the paste shortcut takes
// a clipboard image first, and a right click asks for the context menu.
TextArea {
    id: root
    property var model // ChatComposerModel
    readonly property real lineHeight: metrics.lineSpacing
    signal contextMenuRequested(real x, real y)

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

    function composing() {
        return root.preeditText.length > 0
    }

    Keys.onPressed: event => {
        if (!root.model)
            return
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
