import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// One message: forward mark, quote, photo, text with its time and status, send error, link
// preview and reactions, inside the bubble outline on the sender's side. All actions are signals
// to the chat screen; a selection turns every tap into a toggle.
Item {
    id: root
    property string messageId
    property bool outgoing: false
    property bool firstInGroup: true
    property bool lastInGroup: true
    property string richText
    property string plainText
    property string timeLabel
    property bool edited: false
    property bool disappearing: false
    property string forwarded
    property string sendError
    property string status
    property string statusLabel
    property var reactions: []
    property string previewTitle
    property string previewDescription
    property string previewHost
    property string previewUrl
    property bool previewOpenable: false
    property bool hasQuote: false
    property string quoteAuthor
    property string quoteText
    property bool quoteTappable: false
    property Component photo: null
    property bool selected: false
    property bool highlighted: false
    property bool selecting: false
    property bool canReact: false

    signal tapped()
    signal actionsRequested(point position, bool hasPosition)
    signal linkTapped(string url)
    signal reactionTapped(string emoji)
    signal replyTapped()
    signal retryRequested()

    objectName: "bubble-" + messageId
    implicitHeight: frame.height + (firstInGroup ? 8 : 2)

    Rectangle {
        anchors.fill: parent
        visible: root.selected
        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.14)
    }
    Text {
        objectName: "selectedMark"
        visible: root.selected
        text: "\u{2714}"
        Accessible.name: "Выбрано"
        color: Theme.primary
        font.pixelSize: 18
        anchors.verticalCenter: frame.verticalCenter
        x: root.outgoing ? 10 : root.width - width - 10
    }

    Item {
        id: frame
        readonly property real maxWidth: Math.min(480, root.width - 72)
        y: root.firstInGroup ? 8 : 2
        width: Math.min(maxWidth, content.implicitWidth + 24 + 7)
        height: content.implicitHeight + 14
        x: root.outgoing ? root.width - width - 8 : 8

        BubbleShape {
            anchors.fill: parent
            outgoing: root.outgoing
            tail: root.lastInGroup
            joinedAbove: !root.firstInGroup
            fill: root.outgoing ? Theme.primaryContainer : Theme.surface
            highlight: root.highlighted ? Theme.primary : "transparent"
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: mouse => {
                if (mouse.button === Qt.RightButton) {
                    const p = mapToGlobal(mouse.x, mouse.y)
                    root.actionsRequested(Qt.point(p.x, p.y), true)
                } else if (root.selecting) {
                    root.tapped()
                }
            }
            onPressAndHold: root.actionsRequested(Qt.point(0, 0), false)
        }

        ColumnLayout {
            id: content
            x: root.outgoing ? 12 : 19
            y: 7
            width: frame.width - 24 - 7
            spacing: 4

            Text {
                objectName: "forwardMark"
                visible: root.forwarded.length > 0
                Layout.fillWidth: true
                text: "Переслано от " + root.forwarded
                textFormat: Text.PlainText
                color: Theme.textOnSurfaceVariant
                font.pixelSize: Theme.labelSize
                font.italic: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            ReplyQuoteView {
                visible: root.hasQuote
                Layout.fillWidth: true
                author: root.quoteAuthor
                text: root.quoteText
                tappable: root.quoteTappable && !root.selecting
                onTapped: root.replyTapped()
            }
            Loader {
                visible: root.photo !== null
                active: root.photo !== null
                sourceComponent: root.photo
            }
            Flow {
                Layout.fillWidth: true
                Layout.preferredWidth: Math.min(frame.maxWidth - 31,
                    Math.max(bodyText.implicitWidth, meta.implicitWidth) + 8 + meta.implicitWidth)
                layoutDirection: Qt.LeftToRight
                spacing: 8
                Text {
                    id: bodyText
                    objectName: "messageText"
                    visible: root.plainText.length > 0
                    width: Math.min(implicitWidth, frame.maxWidth - 31)
                    text: root.richText
                    textFormat: Text.RichText
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                    font.pixelSize: Theme.bodyLarge
                    onLinkActivated: link => {
                        if (!root.selecting)
                            root.linkTapped(link)
                    }
                    HoverHandler {
                        cursorShape: bodyText.hoveredLink.length > 0 && !root.selecting
                            ? Qt.PointingHandCursor : Qt.ArrowCursor
                    }
                }
                Row {
                    id: meta
                    spacing: 3
                    Text {
                        visible: root.disappearing
                        text: "\u{25F7}"
                        Accessible.name: "Исчезающее"
                        color: Theme.textOnSurfaceVariant
                        font.pixelSize: Theme.labelSize
                    }
                    Text {
                        objectName: "messageTime"
                        text: (root.edited ? "изменено " : "") + root.timeLabel
                        color: Theme.textOnSurfaceVariant
                        font.pixelSize: Theme.labelSize
                    }
                    MessageStatusIcon {
                        visible: root.outgoing && root.status.length > 0
                        status: root.status
                        label: root.statusLabel
                    }
                }
            }
            RowLayout {
                visible: root.sendError.length > 0
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: root.sendError
                    color: Theme.error
                    font.pixelSize: Theme.labelSize
                    wrapMode: Text.Wrap
                }
                TextButton {
                    objectName: "retryButton"
                    text: "Повторить"
                    onClicked: root.retryRequested()
                }
            }
            LinkPreviewCard {
                visible: root.previewTitle.length > 0
                Layout.fillWidth: true
                Layout.preferredWidth: 240
                host: root.previewHost
                title: root.previewTitle
                description: root.previewDescription
                tappable: root.previewOpenable && !root.selecting
                onTapped: root.linkTapped(root.previewUrl)
            }
            Flow {
                visible: root.reactions.length > 0
                Layout.fillWidth: true
                spacing: 4
                Repeater {
                    model: root.reactions
                    ReactionChip {
                        required property var modelData
                        emoji: modelData.emoji
                        key: modelData.key
                        label: modelData.label
                        mine: modelData.mine
                        tappable: root.canReact && !root.selecting
                        onTapped: root.reactionTapped(modelData.emoji)
                    }
                }
            }
        }
    }
}
