import QtQuick

Rectangle {
    id: root
    objectName: "root"
    color: "#f4f5f7"

    Text {
        objectName: "productName"
        anchors.centerIn: parent
        text: "Vesk"
        font.pixelSize: 32
        color: "#1f2430"
    }
}
