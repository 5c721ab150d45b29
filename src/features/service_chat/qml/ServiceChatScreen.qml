import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.ServiceChat

// The service chat: a read-only list of the account's security events, newest first. Embedded in
// the home screen's pane or shown as a page of its own (with a back control that closes it).
Rectangle {
    id: root
    objectName: "serviceChatScreen"
    required property ServiceChatScreenModel screenModel
    property bool embedded: false
    // The route holding the screen is the top one; hosts bind it.
    property bool routeOnTop: true
    signal back()
    signal openDevices()

    color: Theme.background

    readonly property bool inFront: routeOnTop && !clearDialog.visible
    onInFrontChanged: { screenModel.setInFront(inFront); scheduleRead() }
    Component.onCompleted: screenModel.setInFront(inFront)

    // Marks the newest event read once its card lies inside the list area, after this frame.
    property bool readScheduled: false
    function scheduleRead() {
        if (readScheduled)
            return
        readScheduled = true
        Qt.callLater(root.checkRead)
    }
    function checkRead() {
        readScheduled = false
        if (!inFront || !list.visible || list.count === 0)
            return
        const card = list.itemAtIndex(0)
        if (!card || card.width <= 0 || card.height <= 0 || list.width <= 0 || list.height <= 0)
            return
        const c = card.mapToItem(null, 0, 0)
        const a = list.mapToItem(null, 0, 0)
        if (c.x + card.width > a.x && a.x + list.width > c.x
                && c.y + card.height > a.y && a.y + list.height > c.y)
            screenModel.readNewest()
    }

    // Foreground only: in the background nothing is read and the timer does not refresh.
    Connections {
        target: Qt.application
        function onStateChanged() {
            root.screenModel.setActive(Qt.application.state === Qt.ApplicationActive)
        }
    }

    Connections {
        target: root.screenModel
        function onChanged() { root.scheduleRead() }
        function onCleared(finished) {
            if (finished && !root.embedded)
                root.back()
        }
    }

    // Escape goes back, as the arrow does; in the home pane no arrow shows and Escape stays free.
    DialogKeys {
        scope: root
        active: root.routeOnTop
        rejectButton: backButton
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar.
        RowLayout {
            id: titleBar
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 8
            AppToolButton {
                id: backButton
                objectName: "serviceChatBack"
                visible: !root.embedded
                text: "\u{2190}"
                onClicked: root.back()
            }
            ServiceChatShield {
                size: 28
                color: Theme.primary
                markColor: Theme.textOnPrimary
            }
            Item {
                id: titleArea
                Layout.fillWidth: true
                implicitHeight: titleColumn.implicitHeight
                RowLayout {
                    anchors.fill: parent
                    spacing: 8
                    ColumnLayout {
                        id: titleColumn
                        spacing: 0
                        Layout.fillWidth: true
                        Text {
                            Layout.fillWidth: true
                            text: "Vesk"
                            color: Theme.textOnSurface
                            font.pixelSize: Theme.titleMedium
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Text {
                            Layout.fillWidth: true
                            text: "Служебный чат"
                            color: Theme.textOnSurfaceVariant
                            font.pixelSize: Theme.labelSize
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    ServiceChatBadge {
                        compact: titleArea.width < 300 * Theme.textScale
                    }
                }
            }
            AppToolButton {
                objectName: "serviceChatDelete"
                enabled: root.screenModel.hasSummary
                // A bin drawn from shapes: no icon font is bundled.
                contentItem: Item {
                    implicitWidth: 20
                    implicitHeight: 20
                    opacity: parent.enabled ? 1.0 : 0.4
                    Rectangle { x: 3; y: 3; width: 14; height: 2; color: Theme.textOnSurface }
                    Rectangle { x: 8; y: 1; width: 4; height: 2; color: Theme.textOnSurface }
                    Rectangle {
                        x: 5; y: 6; width: 10; height: 12; radius: 1
                        color: "transparent"; border.color: Theme.textOnSurface; border.width: 2
                    }
                }
                ToolTip.visible: hovered
                ToolTip.text: "Удалить только на этом устройстве"
                onClicked: clearDialog.open()
            }
        }

        // Failure banner.
        Rectangle {
            objectName: "serviceChatBanner"
            Layout.fillWidth: true
            Layout.margins: 8
            visible: root.screenModel.failed
            implicitHeight: bannerRow.implicitHeight + 16
            radius: 12
            color: Theme.errorContainer
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.margins: 8
                anchors.leftMargin: 12
                Text {
                    Layout.fillWidth: true
                    text: "Не удалось обновить служебный чат."
                    color: Theme.textOnErrorContainer
                    wrapMode: Text.Wrap
                }
                TonalButton {
                    objectName: "serviceChatRetry"
                    text: "Повторить"
                    onClicked: root.screenModel.refresh()
                }
            }
        }

        Text {
            objectName: "serviceChatHistoryNotice"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            visible: root.screenModel.hasSummary && !root.screenModel.historyAvailable
            text: "Прежняя служебная история станет доступна через 24 часа после подключения устройства. Новые события доступны сразу."
            color: Theme.textOnSurfaceVariant
            font.pixelSize: Theme.bodyMedium
            wrapMode: Text.Wrap
        }

        // The list area.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "serviceChatProgress"
                anchors.centerIn: parent
                visible: !root.screenModel.hasSummary && !root.screenModel.failed
                running: visible
            }

            ListView {
                id: list
                objectName: "serviceChatList"
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                visible: root.screenModel.hasSummary || root.screenModel.failed
                clip: true
                spacing: 8
                boundsBehavior: Flickable.DragOverBounds
                model: root.screenModel.cards
                onContentYChanged: root.scheduleRead()
                onCountChanged: root.scheduleRead()
                // Pull to refresh.
                onDragEnded: if (contentY < originY - 64) root.screenModel.refresh()

                header: Item {
                    width: list.width
                    height: root.screenModel.refreshing && root.screenModel.hasSummary ? 40 : 0
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: parent.height > 0
                        running: visible
                        height: 32
                    }
                }

                delegate: ServiceChatCard {
                    required property var modelData
                    required property int index
                    objectName: index === 0 ? "serviceChatNewestCard" : "serviceCard-" + modelData.id
                    width: list.width
                    card: modelData
                    onOpenDevices: root.openDevices()
                    // The newest card's own layout may come after the list's change.
                    onHeightChanged: if (index === 0) root.scheduleRead()
                    onYChanged: if (index === 0) root.scheduleRead()
                    Component.onCompleted: if (index === 0) root.scheduleRead()
                }

                footer: Item {
                    width: list.width
                    height: 64
                    TextButton {
                        objectName: "serviceChatMore"
                        anchors.centerIn: parent
                        visible: root.screenModel.hasMore
                        text: "Загрузить прежние события"
                        onClicked: root.screenModel.more()
                    }
                    Text {
                        objectName: "serviceChatEmpty"
                        anchors.centerIn: parent
                        visible: !root.screenModel.hasMore && list.count === 0
                        text: "Служебных событий пока нет."
                        color: Theme.textOnSurfaceVariant
                        font.pixelSize: Theme.bodyLarge
                    }
                }
            }
        }
    }

    AppDialog {
        id: clearDialog
        objectName: "serviceChatClearDialog"
        preferredWidth: 420
        title: "Удалить служебный чат?"
        // A layout measures the wrapping text: an item whose height is bound to the text's
        // loops through the dialog's own height.
        contentItem: ColumnLayout {
            Label {
                Layout.fillWidth: true
                text: "Чат и его история будут удалены только на этом устройстве. Новое событие вернёт чат, прежние записи не вернутся."
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
            }
        }
        footer: DialogButtons {
            TextButton {
                objectName: "serviceChatClearCancel"
                text: "Отмена"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            FilledButton {
                objectName: "serviceChatClearConfirm"
                text: "Удалить"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: root.screenModel.clear()
    }
}
