import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The status line of the call: the phase or the running time, then the smaller lines below it.
// Centred, or left-aligned when a text colour is given (over video).
ColumnLayout {
    id: root
    required property QtObject screenModel
    property color textColor: "transparent"
    readonly property bool coloured: root.textColor.a > 0
    spacing: 2

    Label {
        objectName: "callStatusText"
        Layout.fillWidth: true
        text: root.screenModel.statusText
        textFormat: Text.PlainText
        horizontalAlignment: root.coloured ? Text.AlignLeft : Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodyLarge
        color: root.coloured ? root.textColor : Theme.textOnSurfaceVariant
    }
    Repeater {
        model: root.screenModel.statusDetails
        Label {
            required property string modelData
            objectName: "callStatusDetail"
            Layout.fillWidth: true
            text: modelData
            textFormat: Text.PlainText
            horizontalAlignment: root.coloured ? Text.AlignLeft : Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.labelSize
            color: root.coloured ? root.textColor : Theme.textOnSurfaceVariant
        }
    }
}
