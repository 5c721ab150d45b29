import QtQuick
import QtQuick.Controls

// The chat screen's timeline: the shared timeline view wired to the screen's model, kept at the
// newest end while the reader is there, and positioned by the screen's jumps.
ChatTimeline {
    id: root
    required property var screenModel
    property var actionsModel: null
    // The reader is at the newest end: new rows keep it there and it may be acknowledged.
    property bool stuck: true
    readonly property bool atBottom: offsetFromEnd <= 48

    timeline: screenModel.timeline
    canReact: screenModel.chat.writable === true && !selecting
    unreadCount: screenModel.unreadCount
    hasOlder: screenModel.chat.hasOlder === true
    olderFailed: screenModel.olderFailed
    photoContentOf: (messageId, owner) => screenModel.photoContent(messageId, owner)
    onAtBottomChanged: screenModel.setAtBottom(atBottom)
    Component.onCompleted: screenModel.setAtBottom(atBottom)
    // Only the reader (a drag, a flick, the wheel, a page key) or a jump takes the view off the
    // newest end: the list's own shifts while rows arrive and settle their heights do not.
    // The reader's move lets go of the end as it starts: the rows it brings above the view
    // change the content's height, and following the end then would undo the move. Reaching the
    // end in any way (the jump button, a sent message, a move that ends there) sticks to it.
    onMovementStarted: stuck = false
    onContentYChanged: {
        if (moving)
            stuck = false
        else if (atBottom)
            stuck = true
    }
    onMovementEnded: stuck = atBottom
    onContentHeightChanged: follow()
    onHeightChanged: follow()
    onHasOlderChanged: follow()

    // A short conversation sits at the bottom, next to the composer. Set after the layout, not
    // bound: the margin changes which rows are made, and so the content height it is taken from.
    function placeShort() {
        topMargin = Math.max(0, height - contentHeight - bottomMargin
            - (headerItem ? headerItem.height : 0))
    }
    function follow() {
        Qt.callLater(root.placeShort)
        if (stuck)
            Qt.callLater(root.keepAtEnd)
    }

    onLoadOlderRequested: retry => screenModel.loadOlder(retry)
    onBubbleTapped: id => { if (root.selecting && root.actionsModel) root.actionsModel.toggleSelection(id) }
    onReactionTapped: (id, emoji) => { if (!root.selecting && root.actionsModel) root.actionsModel.react(id, emoji) }
    onReplyTapped: id => screenModel.jumpToQuoteOf(id)
    onRetryRequested: id => screenModel.retryMessage(id)

    function keepAtEnd() {
        if (stuck && count > 0)
            toEnd()
    }
    // PageUp (-1) and PageDown (1): most of the view's height, so that a line of the page left
    // stays in sight.
    function page(direction) {
        const top = originY - topMargin
        const end = originY + contentHeight + bottomMargin - height
        contentY = Math.max(top, Math.min(end, contentY + direction * height * 0.9))
        stuck = atBottom
    }
    // End (true) and Home (false): the newest end, or the top of what is loaded, where the older
    // page starts loading.
    function edge(newest) {
        if (newest)
            toEnd()
        else
            contentY = originY - topMargin
        stuck = atBottom
    }
    // A message brought to the middle of the view.
    function reveal(row) {
        forceLayout()
        positionViewAtIndex(row, ListView.Center)
        stuck = atBottom
    }
    // The first loaded state: the unread divider at the top edge, else the newest end.
    // Through a method of the view: a delayed call of a view gone meanwhile is dropped.
    function placeFirst(row) {
        Qt.callLater(root.placeAt, row)
    }
    function placeAt(row) {
        forceLayout()
        if (row >= 0)
            positionViewAtIndex(row, ListView.Beginning)
        else
            toEnd()
        stuck = atBottom
        // Said even when unchanged: the model took the view for away from the end.
        screenModel.setPlaced(atBottom)
    }
}
