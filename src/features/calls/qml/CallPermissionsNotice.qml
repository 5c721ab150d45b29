import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls

// The reminder that incoming calls may not ring: a card under the home's bar, a plain entry in
// the settings' calls section. It takes no room while hidden. A tap asks for the dialog.
ItemDelegate {
    id: root
    objectName: "callPermissionsNotice"
    required property CallPermissionsNoticeModel noticeModel
    readonly property bool inSettings: root.noticeModel.inSettings
    readonly property bool shown: root.noticeModel.shown

    signal dialogRequested()

    visible: root.shown
    Layout.fillWidth: true
    // Hidden, it keeps no height in a layout.
    implicitHeight: root.shown ? implicitContentHeight + topPadding + bottomPadding : 0
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    hoverEnabled: true
    // Tab reaches it as any button, and Enter opens the dialog as Space does.
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: event => { root.clicked(); event.accepted = true }
    Keys.onEnterPressed: event => { root.clicked(); event.accepted = true }
    onClicked: root.dialogRequested()

    // On its own edge, as on a settings row: the settings card clips what lies outside.
    FocusRing {
        cornerRadius: 16
        outset: 0
        shown: root.visualFocus
    }

    background: Rectangle {
        x: root.inSettings ? 4 : 0
        width: root.width - (root.inSettings ? 8 : 0)
        height: root.height
        radius: 16
        color: root.inSettings
            ? (root.down || root.hovered ? Theme.surfaceVariant : "transparent")
            : (root.down ? Theme.surfaceVariant : Theme.surface)
        border.color: root.inSettings ? "transparent" : Theme.surfaceVariant
    }

    contentItem: RowLayout {
        spacing: 12
        Label {
            objectName: "callPermissionsNoticeIcon"
            text: "\u{260E}"
            color: Theme.primary
            font.pixelSize: Theme.titleLarge
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "callPermissionsNoticeTitle"
                Layout.fillWidth: true
                text: "Разрешения для звонков"
                color: Theme.textOnSurface
                font.pixelSize: Theme.bodyLarge
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "callPermissionsNoticeSubtitle"
                Layout.fillWidth: true
                text: root.noticeModel.subtitle
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize + 1
                wrapMode: Text.Wrap
            }
        }
        Label {
            text: "\u{203A}"
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.titleLarge
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
