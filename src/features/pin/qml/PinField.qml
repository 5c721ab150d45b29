import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// A PIN text field of the gate: digits only, at most `maximumLength`, every character a bullet.
ColumnLayout {
    id: root
    property string label
    property string text
    property int maximumLength: 6
    signal edited(string value)
    signal accepted()

    function takeFocus() { input.forceActiveFocus() }

    Layout.fillWidth: true
    spacing: 4

    Label {
        text: root.label
        color: Theme.textOnSurfaceVariant
        Layout.alignment: Qt.AlignHCenter
    }
    AppTextField {
        id: input
        objectName: root.objectName + "Input"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        echoMode: TextInput.Password
        passwordCharacter: "\u2022"
        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        onTextEdited: {
            const kept = DigitFilter.keep(input, root.maximumLength)
            if (kept !== root.text)
                root.edited(kept)
        }
        onAccepted: root.accepted()
    }
    // The owner's digits flow back in, also after the filter above wrote the text itself.
    Binding {
        target: input
        property: "text"
        value: root.text
    }
}
