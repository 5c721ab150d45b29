import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The chat's failure text with "Повторить", while there is one.
Rectangle {
    id: root
    property string text
    property bool retryEnabled: true
    signal retry()

    objectName: "chatErrorRow"
    visible: text !== ""
    implicitHeight: visible ? row.implicitHeight + 16 : 0
    color: Theme.errorContainer

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 8
        Label {
            objectName: "chatErrorText"
            Layout.fillWidth: true
            text: root.text
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            color: Theme.textOnErrorContainer
        }
        TextButton {
            objectName: "chatErrorRetry"
            text: "Повторить"
            enabled: root.retryEnabled
            onClicked: root.retry()
        }
    }
}
