import QtQuick
import QtQuick.Layouts
import Vesk.Presentation

// A quoted message: author and one line of its text beside an accent bar; framed inside bubbles.
Rectangle {
    id: root
    property string author
    property string text
    property bool framed: true
    property bool tappable: false
    signal tapped()

    objectName: "replyQuote"
    implicitHeight: row.implicitHeight + (framed ? 10 : 0)
    implicitWidth: row.implicitWidth + (framed ? 12 : 0)
    radius: 8
    color: framed ? Qt.rgba(0, 0, 0, 0.06) : "transparent"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: root.framed ? 5 : 0
        anchors.leftMargin: root.framed ? 6 : 0
        spacing: 8
        Rectangle {
            Layout.preferredWidth: 3
            Layout.fillHeight: true
            radius: 1.5
            color: Theme.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                Layout.fillWidth: true
                visible: root.author.length > 0
                text: root.author
                textFormat: Text.PlainText
                color: Theme.primary
                font.pixelSize: Theme.labelSize
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                Layout.fillWidth: true
                text: root.text.replace(/\n/g, " ")
                textFormat: Text.PlainText
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.tappable
        cursorShape: root.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.tapped()
    }
}
