import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Dots for the entered digits, a keypad and an invisible input that takes the same digits from
// the keyboard. The digits live with the owner (`text`); the pad reports each change through
// `edited` and calls `completed` when the last expected digit arrives, never by itself otherwise.
ColumnLayout {
    id: root
    property string text
    property int length: 6
    property bool padEnabled: true
    signal edited(string value)
    signal completed()

    spacing: 20

    // The keyboard types into the pad as soon as it can take digits: after a lock the focus was
    // on a page that is gone, and made while hidden the input could not take it.
    onPadEnabledChanged: {
        if (root.padEnabled)
            input.forceActiveFocus()
    }

    function digit(value) {
        if (!root.padEnabled || root.text.length >= root.length)
            return
        root.edited(root.text + value)
        input.forceActiveFocus()
        root.submitCompleted()
    }
    function backspace() {
        if (!root.padEnabled || root.text.length === 0)
            return
        root.edited(root.text.slice(0, -1))
        input.forceActiveFocus()
    }
    function submitCompleted() {
        if (root.padEnabled && root.text.length === root.length)
            root.completed()
    }

    Item {
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: dots.implicitWidth
        implicitHeight: 24
        Accessible.role: Accessible.StaticText
        Accessible.name: "PIN"
        Accessible.description: "Введено " + root.text.length + " из " + root.length + " цифр"

        // The owner's digits flow back in, also after the filter above wrote the text itself.
        Binding {
            target: input
            property: "text"
            value: root.text
        }

        TextInput {
            id: input
            objectName: "pinPadInput"
            anchors.fill: parent
            enabled: root.padEnabled
            focus: true
            // With focus the input shows its cursor whatever cursorVisible says; the dots are the
            // only thing drawn here.
            cursorDelegate: Item {}
            color: "transparent"
            selectionColor: "transparent"
            selectedTextColor: "transparent"
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
            selectByMouse: false
            Accessible.ignored: true
            // Every change keeps its digits, cut to `length`. A change that leaves the digits as
            // they were (a letter, a seventh digit) reports nothing.
            onTextEdited: {
                const kept = DigitFilter.keep(input, root.length)
                if (kept === root.text)
                    return
                root.edited(kept)
                root.submitCompleted()
            }
            Component.onCompleted: forceActiveFocus()
            // Made or shown under a call, the input could not take the keyboard until the call
            // was gone.
            onEnabledChanged: {
                if (enabled && visible)
                    forceActiveFocus()
            }
        }

        Row {
            id: dots
            anchors.centerIn: parent
            spacing: 14
            Repeater {
                model: root.length
                Rectangle {
                    required property int index
                    objectName: "pin-dot-" + index
                    readonly property bool filled: index < root.text.length
                    width: 16
                    height: 16
                    radius: 8
                    color: filled ? Theme.primary : Theme.surfaceVariant
                    border.width: filled ? 0 : 1
                    border.color: Theme.outline
                    Behavior on color { ColorAnimation { duration: 150 } }
                }
            }
        }
    }

    GridLayout {
        Layout.alignment: Qt.AlignHCenter
        columns: 3
        rowSpacing: 12
        columnSpacing: 12
        Repeater {
            model: ["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0", "back"]
            delegate: Item {
                id: cell
                required property string modelData
                implicitWidth: 72
                implicitHeight: 56
                Button {
                    objectName: cell.modelData.length === 1 ? "pinKey" + cell.modelData : ""
                    anchors.fill: parent
                    visible: cell.modelData.length === 1
                    enabled: root.padEnabled && root.text.length < root.length
                    text: cell.modelData
                    font.pixelSize: Theme.titleLarge
                    focusPolicy: Qt.NoFocus
                    background: Rectangle {
                        radius: 16
                        color: Theme.primaryContainer
                        opacity: parent.enabled ? (parent.down ? 0.8 : 1.0) : 0.4
                    }
                    contentItem: Label {
                        text: parent.text
                        font: parent.font
                        // A blocked pad reads as blocked: the digits fade with their keys.
                        opacity: parent.enabled ? 1.0 : 0.4
                        color: Theme.textOnPrimaryContainer
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: root.digit(cell.modelData)
                }
                ToolButton {
                    objectName: cell.modelData === "back" ? "pinKeyBackspace" : ""
                    anchors.fill: parent
                    visible: cell.modelData === "back"
                    enabled: root.padEnabled && root.text.length > 0
                    text: "\u232B"
                    font.pixelSize: Theme.titleLarge
                    focusPolicy: Qt.NoFocus
                    ToolTip.visible: hovered
                    ToolTip.text: "Удалить последнюю цифру"
                    onClicked: root.backspace()
                }
            }
        }
    }
}
