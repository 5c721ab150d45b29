import QtQuick
import QtQuick.Layouts
import Vesk.Presentation

// One rounded card holding a run of rows.
Rectangle {
    id: root
    default property alias rows: column.data

    implicitHeight: column.implicitHeight + 8
    radius: 20
    color: Theme.surface

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 0
    }
}
