import QtQuick
import Vesk.Presentation
import App.Calls

// The group call's round controls by phase, centred in rows that wrap (12 apart, 8 between
// rows): "Закрыть" once it ended; answer and decline while it rings here; otherwise add a
// participant, loudspeaker, microphone, camera and "Выйти".
Item {
    id: root
    required property QtObject overlayModel
    readonly property QtObject m: root.overlayModel
    readonly property string phase: root.m.phase
    readonly property var names: root.phase === "ended" ? ["close"]
        : root.phase === "incoming" ? ["answer", "decline"]
        : ["add", "speaker", "mic", "camera", "leave"]
    readonly property real slotWidth: Math.max(52, Math.min(104, (root.width - 48) / 5))
    readonly property int perRow: Math.max(1, Math.floor((root.width + 12) / (root.slotWidth + 12)))
    readonly property int rowCount: Math.ceil(root.names.length / root.perRow)
    // The ended call's "Закрыть", which Escape and Enter press; none before the call ends.
    property Item closeButton: null

    // One label size for the row: the largest up to the theme's at which every word of every
    // label shown (both texts of a toggle) fits its slot.
    readonly property var texts: ({
        "add": ["Добавить участника"],
        "speaker": ["Выключить громкую связь", "Громкая связь"],
        "mic": ["Включить микрофон", "Выключить микрофон"],
        "camera": ["Выключить камеру", "Включить камеру"],
        "leave": ["Выйти"],
        "answer": ["Ответить"],
        "decline": ["Отклонить"],
        "close": ["Закрыть"]
    })
    readonly property var labels: root.names.reduce((all, name) => all.concat(root.texts[name]), [])
    readonly property real labelSize: {
        let widest = 1
        for (const label of root.labels) {
            for (const word of label.split(" "))
                widest = Math.max(widest, metrics.advanceWidth(word))
        }
        const fitting = Math.floor(Theme.labelSize * (root.slotWidth - 2) / widest)
        return Math.max(9, Math.min(Theme.labelSize, fitting))
    }
    FontMetrics {
        id: metrics
        font.pixelSize: Theme.labelSize
    }

    implicitHeight: rows.implicitHeight

    function iconOf(name) {
        switch (name) {
        case "add": return "personAdd"
        case "speaker": return root.m.speaker ? "volumeUp" : "volumeDown"
        case "mic": return "mic"
        case "camera": return "camera"
        case "answer": return "phone"
        case "close": return "close"
        }
        return "hangup"
    }
    function labelOf(name) {
        switch (name) {
        case "add": return "Добавить участника"
        case "speaker": return root.m.speaker ? "Выключить громкую связь" : "Громкая связь"
        case "mic": return root.m.muted ? "Включить микрофон" : "Выключить микрофон"
        case "camera": return root.m.camera ? "Выключить камеру" : "Включить камеру"
        case "answer": return "Ответить"
        case "decline": return "Отклонить"
        case "close": return "Закрыть"
        }
        return "Выйти"
    }
    function fillOf(name) {
        if (name === "leave")
            return Theme.error
        if (name === "decline")
            return "#D93025"
        return name === "answer" ? "#1E8E3E" : "transparent"
    }
    function act(name) {
        switch (name) {
        case "add": root.m.openInvitePanel(); break
        case "speaker": root.m.toggleSpeaker(); break
        case "mic": root.m.toggleMute(); break
        case "camera": root.m.toggleCamera(); break
        case "answer": root.m.accept(); break
        default: root.m.leave()
        }
    }

    Column {
        id: rows
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Repeater {
            model: root.rowCount
            Row {
                required property int index
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                Repeater {
                    model: root.names.slice(index * root.perRow, (index + 1) * root.perRow)
                    RoundButton {
                        required property string modelData
                        name: "groupCall-" + modelData
                        icon: root.iconOf(modelData)
                        crossed: (modelData === "mic" && root.m.muted)
                                 || (modelData === "camera" && !root.m.camera)
                        active: (modelData === "mic" && root.m.muted)
                                || (modelData === "speaker" && root.m.speaker)
                                || (modelData === "camera" && root.m.camera)
                        label: root.labelOf(modelData)
                        fill: root.fillOf(modelData)
                        enabled: modelData !== "add" || root.m.canAdd
                        opacity: (modelData !== "add" || root.m.canAdd) ? 1 : 0.45
                        slotWidth: root.slotWidth
                        labelSize: root.labelSize
                        onPressed: root.act(modelData)
                        Component.onCompleted: {
                            if (modelData === "close")
                                root.closeButton = button
                        }
                    }
                }
            }
        }
    }
}
