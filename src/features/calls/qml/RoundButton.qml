import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// One round control of the call screen: the filled circle with its symbol above its label.
// Its own fill (red hang-up, green answer) draws a white symbol; a toggle that is on is drawn
// filled, one that is off translucent.
Item {
    id: root
    property string icon
    property bool crossed: false
    property string label
    property color fill: "transparent"
    property bool active: false
    property bool overVideo: false
    property real slotWidth: 80
    // The label's size, shared by every control of the row.
    property real labelSize: Theme.labelSize
    // The circle's objectName, which tests click.
    property string name
    // The round button itself, for keys that press it.
    readonly property Item button: roundButton
    signal pressed()

    readonly property bool hasFill: root.fill.a > 0
    readonly property real circle: root.slotWidth >= 80 ? 64 : 52

    implicitWidth: root.slotWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 6
        // The shared button: reached with Tab it shows the program's focus ring and takes Enter.
        AppButton {
            id: roundButton
            objectName: root.name
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: root.circle
            implicitHeight: root.circle
            padding: 0
            Accessible.name: root.label
            ToolTip.visible: hovered
            ToolTip.text: root.label
            onClicked: root.pressed()
            contentItem: Item {
                CallIcon {
                    anchors.centerIn: parent
                    name: root.icon
                    crossed: root.crossed
                    size: root.circle * 0.42
                    color: root.hasFill ? "white"
                        : root.active ? (root.overVideo ? "black" : Theme.textOnPrimary)
                        : (root.overVideo ? "white" : Theme.textOnSurface)
                }
            }
            // Over the picture the shared ring, in the theme's colour, is lost in the dark: the
            // same ring in white lies over it.
            Rectangle {
                anchors.fill: parent
                anchors.margins: -4
                z: 2
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: "white"
                visible: roundButton.visualFocus && root.overVideo
            }
            background: Rectangle {
                radius: width / 2
                color: root.hasFill ? root.fill
                    : root.active ? (root.overVideo ? "white" : Theme.primary)
                    : (root.overVideo ? Qt.rgba(1, 1, 1, 0.22) : Theme.surfaceVariant)
                opacity: parent.down ? 0.8 : 1.0
            }
        }
        Label {
            objectName: root.name + "Label"
            Layout.fillWidth: true
            text: root.label
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            // Words stay whole: the row's size is one at which each word fits its slot.
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: root.labelSize
            color: root.overVideo ? "white" : Theme.textOnSurface
        }
    }
}
