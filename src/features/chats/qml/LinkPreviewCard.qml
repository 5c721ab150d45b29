import QtQuick
import QtQuick.Layouts
import Vesk.Presentation

// The preview of a link: host, title and description beside an accent bar.
Item {
    id: root
    property string host
    property string title
    property string description
    property bool tappable: false
    signal tapped()

    objectName: "linkPreviewCard"
    implicitHeight: column.implicitHeight + 8
    implicitWidth: 240

    Rectangle {
        width: 3
        height: parent.height
        radius: 1.5
        color: Theme.primary
    }
    ColumnLayout {
        id: column
        x: 10
        y: 4
        width: parent.width - 10
        spacing: 2
        Text {
            objectName: "linkPreviewHost"
            Layout.fillWidth: true
            text: root.host
            textFormat: Text.PlainText
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.labelSize
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text {
            Layout.fillWidth: true
            text: root.title
            textFormat: Text.PlainText
            color: Theme.textOnSurface
            font.pixelSize: Theme.bodyMedium
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Text {
            Layout.fillWidth: true
            visible: root.description.length > 0
            text: root.description
            textFormat: Text.PlainText
            color: Theme.textOnSurface
            font.pixelSize: Theme.labelSize
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.tappable
        cursorShape: root.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.tapped()
    }
}
