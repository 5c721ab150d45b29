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
        maximumLength: root.maximumLength
        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
        text: root.text
        onTextEdited: root.edited(text)
        onAccepted: root.accepted()
    }
}
