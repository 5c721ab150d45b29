import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.ContactRequests

// The account's pending requests in and out and the users it blocked, in three tabs, with the
// greeting key's menu. Everything shown is the controller's; action messages are notices.
Page {
    id: root
    objectName: "contactRequestsScreen"
    required property ContactRequestsScreenModel screenModel
    // The account's avatar pictures, which the photos area keeps; none: initials only.
    property QtObject avatarImages: null
    signal back()

    background: Rectangle { color: Theme.background }
    Component.onCompleted: Qt.callLater(root.screenModel.start)

    Connections {
        target: root.screenModel
        function onNotice(text) { notice.show(text) }
    }

    // Escape goes back, as the arrow does.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    header: PageHeader {
        title: "Запросы в контакты"
        backName: "requestsBack"
        onBackClicked: root.back()
        AppToolButton {
            objectName: "refreshRequests"
            enabled: !root.screenModel.loading
            text: "\u{27F3}"
            font.pixelSize: Theme.titleLarge
            ToolTip.visible: hovered
            ToolTip.text: "Обновить запросы"
            Accessible.name: "Обновить запросы"
            onClicked: root.screenModel.refresh()
        }
        AppToolButton {
            objectName: "greetingKeyMenu"
            text: "\u{22EE}"
            font.pixelSize: Theme.titleLarge
            ToolTip.visible: hovered
            ToolTip.text: "Ключ приветствий"
            Accessible.name: "Ключ приветствий"
            onClicked: keyMenu.popup(this, 0, height)
        }
    }

    AppMenu {
        id: keyMenu
        MenuItem {
            objectName: "rotateKey"
            text: "Обновить ключ приветствий"
            enabled: !root.screenModel.keyBusy
            onTriggered: root.screenModel.rotateKey()
        }
        MenuItem {
            objectName: "revokeKey"
            text: "Отозвать ключ приветствий"
            enabled: !root.screenModel.keyBusy
            onTriggered: revokeDialog.open()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        TabBar {
            id: tabs
            objectName: "requestTabs"
            Layout.fillWidth: true
            background: Rectangle { color: Theme.background }
            Repeater {
                model: [{ name: "incomingTab", text: root.screenModel.incomingTab },
                        { name: "outgoingTab", text: "Исходящие" },
                        { name: "blockedTab", text: "Блокировки" }]
                delegate: AppTabButton {
                    required property var modelData
                    required property int index
                    objectName: modelData.name
                    text: modelData.text
                }
            }
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: root.screenModel.loading
            indeterminate: true
        }
        Text {
            objectName: "requestsError"
            Layout.fillWidth: true
            Layout.margins: 12
            visible: root.screenModel.errorText.length > 0
            text: root.screenModel.errorText
            color: Theme.error
            font.pixelSize: Theme.bodyMedium
            wrapMode: Text.Wrap
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            Repeater {
                model: ["incoming", "outgoing", "blocked"]
                delegate: RequestList {
                    required property string modelData
                    objectName: modelData + "List"
                    tab: modelData
                    avatarImages: root.avatarImages
                    model: modelData === "incoming" ? root.screenModel.incoming
                         : modelData === "outgoing" ? root.screenModel.outgoing : root.screenModel.blocked
                    more: modelData === "incoming" ? root.screenModel.incomingMore
                        : modelData === "outgoing" ? root.screenModel.outgoingMore : root.screenModel.blockedMore
                    loading: root.screenModel.loading
                    // Read again whenever the lists change.
                    emptyText: (root.screenModel.incoming, root.screenModel.emptyText(modelData))
                    onLoadMore: modelData === "blocked" ? root.screenModel.loadMoreBlocked()
                                                        : root.screenModel.loadMore(modelData === "incoming")
                    onAction: (name, item) => {
                        if (name === "accept") root.screenModel.accept(item.id)
                        else if (name === "reject") root.screenModel.reject(item.id)
                        else if (name === "cancel") root.screenModel.cancel(item.id)
                        else if (name === "block") root.screenModel.block(item.peerId, true)
                        else if (name === "unblock") root.screenModel.block(item.id, false)
                    }
                }
            }
        }
    }

    AppDialog {
        id: revokeDialog
        objectName: "revokeKeyDialog"
        title: "Отозвать ключ приветствий?"
        contentItem: ColumnLayout {
            spacing: 12
            Label {
                Layout.fillWidth: true
                text: "Незавершённые запросы с этим ключом закроются. Контакты и переписка сохранятся."
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            IrreversibleWarning { Layout.fillWidth: true }
        }
        footer: DialogButtons {
            TextButton {
                objectName: "revokeCancel"
                text: "Отмена"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            CountdownConfirmButton {
                objectName: "revokeConfirm"
                label: "Отозвать"
                DialogButtonBox.buttonRole: DialogButtonBox.InvalidRole
                onConfirmed: revokeDialog.accept()
            }
        }
        onAccepted: root.screenModel.revokeKey()
    }

    TransientNotice { id: notice; objectName: "requestsNotice" }
}
