import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// One fact of the profile: a symbol, the value and what it is.
RowLayout {
    id: root
    property string glyph
    property string title
    property string subtitle
    spacing: 16

    Label {
        Layout.preferredWidth: 24
        horizontalAlignment: Text.AlignHCenter
        text: root.glyph
        color: Theme.textOnSurfaceVariant
        font.pixelSize: 20
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            objectName: "infoTitle"
            Layout.fillWidth: true
            text: root.title
            textFormat: Text.PlainText
            color: Theme.textOnSurface
            font.pixelSize: Theme.bodyLarge
            elide: Text.ElideRight
        }
        Label {
            Layout.fillWidth: true
            text: root.subtitle
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.labelSize
        }
    }
}
