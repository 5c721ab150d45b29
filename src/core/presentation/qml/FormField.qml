import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// A labelled one-line text field with an optional fixed prefix and its error text below.
// `text` comes from the owner; typing reports `edited` and the owner writes it back.
ColumnLayout {
    id: root
    property string label
    property string prefix
    property string placeholder
    property int maximumLength: 32767
    // Every change keeps its digits only, at most `maximumLength` of them.
    property bool digitsOnly: false
    property string text
    property string errorText
    property alias inputMethodHints: input.inputMethodHints
    property alias validator: input.validator

    signal edited(string value)
    signal accepted()

    function focusInput() {
        input.forceActiveFocus()
    }

    spacing: 4

    Label {
        text: root.label
        color: root.errorText.length > 0 ? Theme.error : Theme.textOnSurfaceVariant
        font.pixelSize: Theme.labelSize
    }
    AppTextField {
        id: input
        objectName: root.objectName + "Input"
        Layout.fillWidth: true
        placeholderText: root.placeholder
        maximumLength: root.maximumLength
        leftPadding: prefixLabel.visible ? prefixLabel.width + 12 : 12
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        onTextEdited: {
            if (root.digitsOnly)
                DigitFilter.keep(input, root.maximumLength)
            root.edited(text)
        }
        onAccepted: root.accepted()
        Label {
            id: prefixLabel
            visible: root.prefix.length > 0
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            text: root.prefix
            color: Theme.textOnSurfaceVariant
        }
    }
    // The owner's text flows in, also after the digit filter wrote the field itself.
    Binding {
        target: input
        property: "text"
        value: root.text
    }
    Label {
        objectName: root.objectName + "Error"
        Layout.fillWidth: true
        visible: text.length > 0
        text: root.errorText
        color: Theme.error
        font.pixelSize: Theme.labelSize
        wrapMode: Text.Wrap
    }
}
