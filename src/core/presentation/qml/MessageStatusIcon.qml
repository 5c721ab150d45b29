import QtQuick
import QtQuick.Controls

// The delivery state of an own message, in a chat and on the home's line; only "read" is blue,
// which tells it from "delivered".
Text {
    id: root
    property string status // paused, pending, sent, delivered, read
    property string label
    property color mutedColour: Theme.textOnSurfaceVariant

    objectName: "messageStatus"
    text: status === "paused" ? "\u{26A0}" : status === "pending" ? "\u{25F7}"
        : status === "sent" ? "\u{2713}" : "\u{2713}\u{2713}"
    color: status === "paused" ? Theme.error
        : status === "read" ? (Theme.dark ? "#64B5F6" : "#1976D2") : mutedColour
    font.pixelSize: Theme.labelSize
    font.letterSpacing: status === "delivered" || status === "read" ? -4 : 0
    Accessible.name: label
    ToolTip.visible: hover.hovered
    ToolTip.text: label
    HoverHandler { id: hover }
}
