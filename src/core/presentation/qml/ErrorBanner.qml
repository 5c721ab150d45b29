import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// A failure message above a screen's content, shown while `text` is not empty.
Rectangle {
    id: root
    property string text
    signal dismissed()

    visible: text.length > 0
    implicitHeight: visible ? row.implicitHeight + 16 : 0
    radius: 12
    color: Theme.errorContainer

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 8
        anchors.leftMargin: 12
        Text {
            objectName: "errorBannerText"
            Layout.fillWidth: true
            text: root.text
            color: Theme.textOnErrorContainer
            wrapMode: Text.Wrap
        }
        AppToolButton {
            objectName: "errorBannerDismiss"
            text: "×"
            onClicked: root.dismissed()
        }
    }
}
