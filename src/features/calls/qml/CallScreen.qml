import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// The one-to-one call over the whole window: the peer's video or initial, the name, the status
// and the encryption line, the round controls that hide during a running call, the settings
// card, and the invite button when the call may take a third person.
Item {
    id: root
    objectName: "callScreen"
    required property QtObject screenModel
    // The controls' auto-hide delay; tests shorten it.
    property int hideDelay: 4000
    property Component invitePanel: null
    readonly property QtObject m: root.screenModel
    readonly property bool video: root.m.videoLayout
    readonly property color detailColour: root.video ? "white" : Theme.textOnSurface

    // The ended call closes as a dialog does.
    DialogKeys {
        scope: root
        active: root.m.phase === "ended"
        acceptButton: closeButton
        rejectButton: closeButton
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    CallControlsVisibility {
        id: visibility
        objectName: "callControlsVisibility"
        anchors.fill: parent
        autoHide: root.m.autoHide
        accessible: root.m.accessible
        hideDelay: root.hideDelay

        VideoPanel {
            objectName: "callVideoPanel"
            anchors.fill: parent
            visible: root.video
            screenModel: root.m
            topInset: root.m.canInvite ? 48 : 0
        }
        // Darkens the top and the bottom of the picture for the white texts; no input.
        Rectangle {
            anchors.fill: parent
            visible: root.video
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0.55) }
                GradientStop { position: 0.3; color: "transparent" }
                GradientStop { position: 0.7; color: "transparent" }
                GradientStop { position: 1.0; color: Qt.rgba(0, 0, 0, 0.6) }
            }
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 24
            spacing: 12

            Item { Layout.fillHeight: true; visible: !root.video }
            Rectangle {
                objectName: "callInitialCircle"
                visible: !root.video
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 112
                implicitHeight: 112
                radius: 56
                color: Theme.primaryContainer
                Label {
                    objectName: "callInitial"
                    anchors.centerIn: parent
                    text: root.m.initial
                    textFormat: Text.PlainText
                    font.pixelSize: 48
                    color: Theme.textOnPrimaryContainer
                }
            }
            ColumnLayout {
                id: details
                objectName: "callDetails"
                Layout.alignment: root.video ? Qt.AlignLeft | Qt.AlignTop : Qt.AlignHCenter
                Layout.fillWidth: !root.video
                Layout.preferredWidth: root.video
                    ? Math.max(150, Math.min(440, root.width / 2)) : -1
                Layout.maximumWidth: root.video ? Layout.preferredWidth : Number.POSITIVE_INFINITY
                spacing: 6
                Label {
                    objectName: "callPeerName"
                    Layout.fillWidth: true
                    text: root.m.peerName
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    horizontalAlignment: root.video ? Text.AlignLeft : Text.AlignHCenter
                    font.pixelSize: Theme.titleLarge
                    font.weight: Font.DemiBold
                    color: root.detailColour
                }
                Status {
                    Layout.fillWidth: true
                    screenModel: root.m
                    textColor: root.video ? "white" : "transparent"
                }
                RowLayout {
                    Layout.alignment: root.video ? Qt.AlignLeft : Qt.AlignHCenter
                    spacing: 6
                    CallIcon {
                        name: root.m.verified ? "shield" : "lock"
                        size: 16
                        color: root.video ? "white" : Theme.textOnSurfaceVariant
                    }
                    Label {
                        objectName: "callEncryption"
                        Layout.maximumWidth: root.width - 80
                        text: root.m.verified ? "Сквозное шифрование, код безопасности сверен"
                                              : "Сквозное шифрование"
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.labelSize
                        color: root.video ? "white" : Theme.textOnSurfaceVariant
                    }
                }
            }
            Item { Layout.fillHeight: true }

            TextButton {
                id: closeButton
                objectName: "callCloseButton"
                visible: root.m.phase === "ended"
                Layout.alignment: Qt.AlignHCenter
                text: "Закрыть"
                textColor: root.video ? "white" : Theme.primary
                onClicked: root.m.dismiss()
            }
            CallControlsPanel {
                objectName: "callControlsPanel"
                visible: root.m.phase !== "ended"
                shown: visibility.controlsVisible
                Layout.fillWidth: true
                implicitHeight: controls.implicitHeight
                Controls {
                    id: controls
                    width: parent.width
                    screenModel: root.m
                    overVideo: root.video
                    onMoreRequested: root.m.settingsOpen = !root.m.settingsOpen
                }
            }
        }

        // While the settings are open a tap beside them closes them.
        MouseArea {
            objectName: "callSettingsBarrier"
            anchors.fill: parent
            visible: root.m.settingsOpen && root.m.phase !== "ended"
            onClicked: root.m.settingsOpen = false
            Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.3) }
        }
        Loader {
            active: root.m.settingsOpen && root.m.phase !== "ended"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
            anchors.bottomMargin: 16 + controls.height + 24
            width: Math.min(360, root.width - 32)
            height: item ? Math.min(item.implicitHeight, root.height - anchors.bottomMargin - 16) : 0
            sourceComponent: CallSettings {
                screenModel: root.m
                onCloseRequested: root.m.settingsOpen = false
            }
        }

        CallControlsPanel {
            visible: root.m.canInvite
            shown: visibility.controlsVisible
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 12
            RoundIconButton {
                objectName: "callInviteButton"
                text: "\u{271A}"
                ToolTip.visible: hovered
                ToolTip.text: "Добавить участника"
                Accessible.name: "Добавить участника"
                onClicked: root.m.adding = true
            }
        }
    }

    Loader {
        objectName: "callInvitePanel"
        anchors.fill: parent
        active: root.m.adding && root.invitePanel !== null
        sourceComponent: root.invitePanel
    }
}
