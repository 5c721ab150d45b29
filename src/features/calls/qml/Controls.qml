import QtQuick
import QtQuick.Layouts
import Vesk.Presentation

// The round controls of the call by its phase: decline and answer while it rings here; the
// microphone, hang-up and "Ещё" before it runs, the camera too while it runs. They wrap onto
// further rows when they do not fit.
Item {
    id: root
    required property QtObject screenModel
    property bool overVideo: false
    signal moreRequested()

    readonly property string phase: root.screenModel.phase
    readonly property real slotWidth: Math.max(52, Math.min(104, (root.width - 72) / 4))
    readonly property color red: "#D93025"
    readonly property color green: "#1E8E3E"

    implicitHeight: root.phase === "incoming" ? incomingRow.implicitHeight : flow.implicitHeight

    // One label size for the whole row: the largest up to the theme's at which every word of
    // every label (both texts of a toggle) fits its slot. Labels sized one by one came out
    // uneven within a row.
    readonly property var labels: root.phase === "incoming" ? ["Отклонить", "Ответить"]
        : ["Выключить микрофон", "Включить микрофон", "Завершить", "Выключить камеру",
           "Включить камеру", "Ещё"]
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

    RowLayout {
        id: incomingRow
        visible: root.phase === "incoming"
        anchors.left: parent.left
        anchors.right: parent.right
        Item { Layout.fillWidth: true }
        RoundButton {
            name: "callDeclineButton"
            icon: "hangup"
            label: "Отклонить"
            fill: root.red
            overVideo: root.overVideo
            slotWidth: root.slotWidth
            labelSize: root.labelSize
            onPressed: root.screenModel.decline()
        }
        Item { Layout.fillWidth: true }
        RoundButton {
            name: "callAnswerButton"
            icon: "phone"
            label: "Ответить"
            fill: root.green
            overVideo: root.overVideo
            slotWidth: root.slotWidth
            labelSize: root.labelSize
            onPressed: root.screenModel.accept()
        }
        Item { Layout.fillWidth: true }
    }

    Flow {
        id: flow
        visible: root.phase !== "incoming" && root.phase !== "ended"
        readonly property int count: root.phase === "active" ? 4 : 3
        width: Math.min(root.width, count * root.slotWidth + (count - 1) * spacing)
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        RoundButton {
            name: "callMuteButton"
            icon: "mic"
            crossed: root.screenModel.muted
            active: root.screenModel.muted
            label: root.screenModel.muted ? "Включить микрофон" : "Выключить микрофон"
            overVideo: root.overVideo
            slotWidth: root.slotWidth
            labelSize: root.labelSize
            onPressed: root.screenModel.toggleMute()
        }
        RoundButton {
            name: "callHangUpButton"
            icon: "hangup"
            label: "Завершить"
            fill: root.red
            overVideo: root.overVideo
            slotWidth: root.slotWidth
            labelSize: root.labelSize
            onPressed: root.screenModel.hangUp()
        }
        RoundButton {
            name: "callCameraButton"
            visible: root.phase === "active"
            icon: "camera"
            crossed: !root.screenModel.ownVideo
            active: root.screenModel.ownVideo
            label: root.screenModel.ownVideo ? "Выключить камеру" : "Включить камеру"
            overVideo: root.overVideo
            slotWidth: root.slotWidth
            labelSize: root.labelSize
            onPressed: root.screenModel.toggleVideo()
        }
        RoundButton {
            name: "callMoreButton"
            icon: "more"
            label: "Ещё"
            active: root.screenModel.settingsOpen
            overVideo: root.overVideo
            slotWidth: root.slotWidth
            labelSize: root.labelSize
            onPressed: root.moreRequested()
        }
    }
}
