import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Photos

// The scrolling column of a conversation, newest at the bottom, drawn from the timeline model.
ListView {
    id: root
    property var timeline: null
    property bool selecting: false
    property bool canReact: false
    property int unreadCount: 0
    property bool hasOlder: false
    property bool olderFailed: false
    // (messageId, owner) → the photo area's model of a photo message, owned by `owner`.
    property var photoContentOf: null
    signal loadOlderRequested(bool retry)
    // Newest at the bottom: far from it, or above it with unread messages, the jump button shows.
    // Rows inserted above move the origin, not the end.
    readonly property real offsetFromEnd:
        Math.max(0, originY + contentHeight + bottomMargin - height - contentY)
    readonly property bool jumpShown: offsetFromEnd > 400 || (unreadCount >= 1 && offsetFromEnd > 48)
    signal bubbleTapped(string messageId)
    signal actionsRequested(string messageId, point position, bool hasPosition)
    signal linkTapped(string url)
    signal reactionTapped(string messageId, string emoji)
    signal replyTapped(string messageId)
    signal retryRequested(string messageId)
    signal photoOpened(string messageId, var thumbnail)
    // An alert's "Удалить" or a long press on it.
    signal alertDeleteRequested(string alertId)

    // The newest end, bottom margin included (the list's own end stops short of it).
    function toEnd() {
        positionViewAtEnd()
        contentY = Math.max(contentY, originY + contentHeight + bottomMargin - height)
    }

    objectName: "chatTimeline"
    clip: true
    model: timeline
    spacing: 0
    // The newest bubble and its tail stand clear of whatever is below the list.
    bottomMargin: 8
    boundsBehavior: Flickable.StopAtBounds
    // Older history above the oldest message: a spinner while it loads, a retry after a failure.
    header: Item {
        id: older
        width: ListView.view ? ListView.view.width : 0
        height: root.hasOlder ? (root.count === 0 ? root.height : 44) : 0
        visible: root.hasOlder
        BusyIndicator {
            objectName: "olderSpinner"
            anchors.centerIn: parent
            width: 28
            height: 28
            // Only while scrolled into view: a spinning indicator keeps the window drawing even
            // pages above what is shown, and a long chat rests at its newest end.
            visible: !root.olderFailed && older.y + older.height > root.contentY
                && older.y < root.contentY + root.height
            running: visible
        }
        TextButton {
            objectName: "olderRetry"
            anchors.centerIn: parent
            visible: root.olderFailed
            text: "\u{21BB} Загрузить более ранние"
            onClicked: root.loadOlderRequested(true)
        }
    }
    // The older page loads while at most 800 px of loaded content lie above the view.
    onContentYChanged: {
        if (hasOlder && !olderFailed && count > 0 && contentY - originY <= 800)
            loadOlderRequested(false)
    }

    delegate: Loader {
        id: row
        required property int index
        required property string kind
        required property var model
        width: ListView.view.width
        sourceComponent: kind === "message" ? bubble
            : kind === "day" ? day
            : kind === "unread" ? unread
            : kind === "call" ? call
            : kind === "alert" ? alert
            : notice

        Component {
            id: bubble
            MessageBubble {
                messageId: row.model.messageId
                outgoing: row.model.outgoing
                firstInGroup: row.model.firstInGroup
                lastInGroup: row.model.lastInGroup
                richText: row.model.richText
                plainText: row.model.plainText
                timeLabel: row.model.timeLabel
                edited: row.model.edited
                disappearing: row.model.disappearing
                forwarded: row.model.forwarded
                sendError: row.model.sendError
                status: row.model.status
                statusLabel: row.model.statusLabel
                reactions: row.model.reactions
                previewTitle: row.model.previewTitle
                previewDescription: row.model.previewDescription
                previewHost: row.model.previewHost
                previewUrl: row.model.previewUrl
                previewOpenable: row.model.previewOpenable
                hasQuote: row.model.hasQuote
                quoteAuthor: row.model.quoteAuthor
                quoteText: row.model.quoteText
                quoteTappable: row.model.quoteTappable
                selected: row.model.selected
                highlighted: row.model.highlighted
                selecting: root.selecting
                canReact: root.canReact
                photo: row.model.hasPhoto && root.photoContentOf ? photoArea : null
                onTapped: root.bubbleTapped(messageId)
                onActionsRequested: (position, hasPosition) =>
                    root.selecting ? root.bubbleTapped(messageId)
                                   : root.actionsRequested(messageId, position, hasPosition)
                onLinkTapped: url => root.linkTapped(url)
                onReactionTapped: emoji => root.reactionTapped(messageId, emoji)
                onReplyTapped: root.replyTapped(messageId)
                onRetryRequested: root.retryRequested(messageId)
            }
        }
        // The bubble owns its photo's model, so the decrypted picture goes with the bubble.
        Component {
            id: photoArea
            Item {
                id: area
                property var content: null
                implicitWidth: shown.item ? shown.item.implicitWidth : 0
                implicitHeight: shown.item ? shown.item.implicitHeight : 0
                Component.onCompleted: content = root.photoContentOf(row.model.messageId, area)
                Loader {
                    id: shown
                    active: area.content !== null
                    sourceComponent: PhotoMessageContent {
                        content: area.content
                        tapOverride: root.selecting
                        onOverrideTapped: root.bubbleTapped(row.model.messageId)
                        onOpenViewer: thumbnail => root.photoOpened(row.model.messageId, thumbnail)
                    }
                }
            }
        }
        Component {
            id: day
            DayDividerChip { label: row.model.label }
        }
        Component {
            id: unread
            UnreadDividerBar {}
        }
        Component {
            id: notice
            NoticeChip { label: row.model.label }
        }
        Component {
            id: alert
            EmergencyMessageBubble {
                alertId: row.model.messageId
                senderLabel: row.model.label
                instruction: row.model.instruction
                timeLabel: row.model.timeLabel
                onDeleteRequested: root.alertDeleteRequested(row.model.messageId)
            }
        }
        Component {
            id: call
            CallHistoryTile {
                message: row.model.call
                timeLabel: row.model.timeLabel
            }
        }
    }

    RoundIconButton {
        id: jump
        objectName: "jumpToLatest"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        text: "\u{2193}"
        scale: root.jumpShown ? 1 : 0
        enabled: root.jumpShown
        Behavior on scale { NumberAnimation { duration: 150 } }
        ToolTip.visible: hovered
        ToolTip.text: "К последним сообщениям"
        onClicked: root.toEnd()
        Rectangle {
            objectName: "jumpBadge"
            visible: root.unreadCount > 0
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: -4
            width: Math.max(height, badgeText.implicitWidth + 8)
            height: badgeText.implicitHeight + 2
            radius: height / 2
            color: Theme.primary
            Text {
                id: badgeText
                objectName: "jumpBadgeText"
                anchors.centerIn: parent
                text: root.timeline ? root.timeline.unreadBadge(root.unreadCount) : ""
                color: Theme.textOnPrimary
                font.pixelSize: Theme.labelSize
                font.weight: Font.Bold
            }
        }
    }

    // Wraps within the list at any text size.
    EmptyState {
        objectName: "timelineEmpty"
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 320)
        visible: root.count === 0 && !root.hasOlder
        icon: "chat"
        title: "Сообщений пока нет"
        message: "Напишите первое сообщение, чтобы начать разговор."
    }
}
