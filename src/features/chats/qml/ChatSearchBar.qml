import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The search bar in place of the title bar: the field, its close control and, while the query is
// not empty, the row with the match count and the arrows toward older and newer matches.
Rectangle {
    id: root
    required property var search // ChatScreenSearch

    objectName: "chatSearchBar"
    implicitHeight: 72 + (countRow.visible ? 48 : 0)
    color: Theme.surface

    function focusField() { field.forceActiveFocus() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 72
            Layout.leftMargin: 12
            Layout.rightMargin: 8
            spacing: 4
            ChatIcon { name: "search"; size: 20; color: Theme.textOnSurfaceVariant }
            AppTextField {
                id: field
                objectName: "chatSearchField"
                Layout.fillWidth: true
                placeholderText: "Поиск в переписке"
                text: root.search.text
                inputMethodHints: Qt.ImhNoPredictiveText
                onTextEdited: root.search.setText(text)
                // Enter moves to the next older match; the focus stays here.
                onAccepted: { root.search.move(1); field.forceActiveFocus() }
            }
            ChatToolButton {
                objectName: "chatSearchClose"
                glyph: "close"
                tip: "Закрыть поиск"
                onClicked: root.search.close()
            }
        }
        RowLayout {
            id: countRow
            objectName: "chatSearchCountRow"
            visible: root.search.query !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Label {
                objectName: "chatSearchCount"
                Layout.fillWidth: true
                text: root.search.countLabel
                color: Theme.textOnSurfaceVariant
            }
            ChatToolButton {
                objectName: "chatSearchOlder"
                glyph: "up"
                tip: "Раньше"
                enabled: root.search.canMoveOlder
                onClicked: root.search.move(1)
            }
            ChatToolButton {
                objectName: "chatSearchNewer"
                glyph: "down"
                tip: "Позже"
                enabled: root.search.canMoveNewer
                onClicked: root.search.move(-1)
            }
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.surfaceVariant
    }
}
