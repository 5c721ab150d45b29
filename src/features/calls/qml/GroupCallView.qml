import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls

// The group call over the whole window: the title, the status line, one tile per participant
// and the controls, which hide by themselves while the call runs. A window less than 500 high
// gets the compact layout.
Item {
    id: root
    objectName: "groupCallView"
    required property QtObject overlayModel
    property QtObject avatarImages: null
    property int hideDelay: 4000
    readonly property QtObject m: root.overlayModel
    readonly property bool compact: root.height < 500

    // The ended call closes as a dialog does.
    DialogKeys {
        scope: root
        active: root.m.phase === "ended"
        acceptButton: controls.closeButton
        rejectButton: controls.closeButton
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    CallControlsVisibility {
        id: visibility
        objectName: "groupCallControlsVisibility"
        anchors.fill: parent
        autoHide: root.m.autoHide
        hideDelay: root.hideDelay

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: root.compact ? 12 : 20
            spacing: root.compact ? 6 : 10

            Label {
                objectName: "groupCallTitle"
                Layout.fillWidth: true
                text: root.m.title
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: root.compact ? 2 : 4
                elide: Text.ElideRight
                font.pixelSize: Theme.titleLarge
                font.weight: Font.DemiBold
                color: Theme.textOnSurface
            }
            Label {
                objectName: "groupCallStatus"
                Layout.fillWidth: true
                text: root.m.statusText
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: root.compact ? 2 : 6
                elide: Text.ElideRight
                font.pixelSize: Theme.bodyMedium
                color: root.m.failed ? Theme.error : Theme.textOnSurfaceVariant
            }
            Item {
                id: area
                objectName: "groupCallGrid"
                Layout.fillWidth: true
                Layout.fillHeight: true
                readonly property int count: root.m.tileIds.length
                readonly property int columns: root.m.columns(area.count, area.width, area.height)
                readonly property real tileWidth: Math.max(1, (area.width - 10 * (area.columns - 1))
                                                              / area.columns)
                readonly property real tileHeight: root.m.tileHeight(area.count, area.columns,
                                                                     area.height)
                Grid {
                    columns: area.columns
                    spacing: 10
                    Repeater {
                        model: root.m.tileIds
                        GroupCallTile {
                            overlayModel: root.m
                            avatarImages: root.avatarImages
                            width: area.tileWidth
                            height: area.tileHeight
                        }
                    }
                }
            }
            CallControlsPanel {
                objectName: "groupCallControlsPanel"
                shown: visibility.controlsVisible
                Layout.fillWidth: true
                implicitHeight: controls.implicitHeight
                GroupCallControls {
                    id: controls
                    width: parent.width
                    overlayModel: root.m
                }
            }
        }
    }
}
