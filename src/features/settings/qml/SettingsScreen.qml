import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import App.Settings
import Vesk.Presentation

// The preferences and the account-level pages, as a page pushed over the home. Every change
// goes through the view-model; its message, if any, shows at the bottom of the page.
Page {
    id: root
    objectName: "settingsScreen"
    required property SettingsScreenModel screenModel
    // Leaving is refused while a log-out runs.
    readonly property bool canGoBack: !root.screenModel.busy
    // The local photo cache's entries, which the photos area makes, first in "Конфиденциальность";
    // none: not shown. Its `notice(message)` shows at the bottom like the page's own.
    property Component photoCacheEntry
    // The calls area's permission reminder after the camera row; none: not shown.
    property Component callPermissionsEntry
    // The own profile for the first row once loaded ({userId, nickname, displayName, avatarId}),
    // and its avatar as the photos area draws it; both given by the host.
    property var profile: null
    property Component profileAvatar

    signal backRequested()

    background: Rectangle { color: Theme.background }

    header: PageHeader {
        title: "Настройки"
        backName: "settingsBack"
        backEnabled: root.canGoBack
        onBackClicked: root.backRequested()
    }

    Keys.onEscapePressed: {
        if (root.canGoBack)
            root.backRequested()
    }

    Connections {
        target: root.screenModel
        function onNotice(text) { notice.show(text) }
    }

    ScrollView {
        id: scroll
        objectName: "settingsScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        // Rows scrolled up end at the title bar instead of running beneath it.
        clip: true

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 560)
            x: (scroll.availableWidth - width) / 2
            spacing: 8

            Item { implicitHeight: 4 }

            SettingsGroup {
                Layout.fillWidth: true
                ProfileTile {
                    objectName: "profileTile"
                    profile: root.profile
                    avatar: root.profileAvatar
                    onClicked: root.screenModel.openPage("profile")
                }
                SettingsRow {
                    objectName: "devicesRow"
                    title: "Устройства"
                    onClicked: root.screenModel.openPage("devices")
                }
            }

            SettingsSection { text: "Уведомления" }
            NotificationSettings {
                Layout.fillWidth: true
                screenModel: root.screenModel
            }

            SettingsSection { text: "Звонки" }
            SettingsGroup {
                Layout.fillWidth: true
                SettingsRow {
                    objectName: "callAudioRow"
                    title: "Микрофон и звук"
                    subtitle: "Выбор устройств и проверка, что вас слышно"
                    onClicked: root.screenModel.openPage("callAudio")
                }
                SettingsRow {
                    objectName: "callVideoRow"
                    title: "Камера и видео"
                    subtitle: "Выбор камеры и проверка изображения"
                    onClicked: root.screenModel.openPage("callVideo")
                }
                Loader {
                    objectName: "callPermissionsEntry"
                    Layout.fillWidth: true
                    // Hidden with its reminder, so that it adds no spacing either.
                    visible: item !== null && item.shown === true
                    sourceComponent: root.callPermissionsEntry
                }
            }

            SettingsSection { text: "Конфиденциальность" }
            PrivacySettings {
                Layout.fillWidth: true
                screenModel: root.screenModel
                photoCacheEntry: root.photoCacheEntry
                onAutoLockRequested: root.openAutoLock()
                onNotice: message => notice.show(message)
            }

            SettingsSection { text: "Оформление" }
            SettingsGroup {
                Layout.fillWidth: true
                // The three theme chips, the current one selected; they take a second line
                // rather than run off a narrow window.
                Flow {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 8
                    Layout.bottomMargin: 4
                    spacing: 8
                    Repeater {
                        model: [["system", "Системная"], ["light", "Светлая"], ["dark", "Тёмная"]]
                        delegate: ChoiceChip {
                            required property var modelData
                            objectName: "theme_" + modelData[0]
                            text: modelData[1]
                            checked: root.screenModel.theme === modelData[0]
                            onClicked: {
                                root.screenModel.setTheme(modelData[0])
                                checked = Qt.binding(() => root.screenModel.theme === modelData[0])
                            }
                        }
                    }
                }
                SettingsChoice {
                    objectName: "textScale"
                    title: "Размер текста"
                    labels: root.screenModel.textScaleLabels
                    currentIndex: root.screenModel.textScaleIndex
                    onChosen: index => root.screenModel.setTextScaleIndex(index)
                }
            }

            SettingsSection { text: "Запуск" }
            SettingsGroup {
                Layout.fillWidth: true
                SettingsSwitch {
                    objectName: "startAtLogin"
                    title: "Запускать при входе в систему"
                    on: root.screenModel.startAtLogin
                    onSwitched: value => root.screenModel.setSwitch("startWithMacos", value)
                }
            }

            SettingsSection { text: "О приложении" }
            AboutSettings {
                Layout.fillWidth: true
                screenModel: root.screenModel
            }

            Item { implicitHeight: 24 }
        }
    }

    TransientNotice {
        id: notice
        objectName: "settingsNotice"
    }

    Component {
        id: autoLockDialog
        AutoLockDialog {
            screenModel: root.screenModel
            onChosen: minutes => root.screenModel.setAutoLockMinutes(minutes)
            onClosed: destroy()
        }
    }

    function openAutoLock() {
        const dialog = autoLockDialog.createObject(root, {minutes: root.screenModel.autoLockMinutes})
        dialog.open()
    }
}
