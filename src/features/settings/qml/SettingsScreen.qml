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

    signal backRequested()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        background: Rectangle { color: Theme.background }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "settingsBack"
                text: "←"
                enabled: root.canGoBack
                onClicked: root.backRequested()
            }
            Label {
                color: Theme.textOnSurface
                Layout.fillWidth: true
                text: "Настройки"
                font.pixelSize: Theme.titleLarge
                font.weight: Font.DemiBold
            }
        }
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

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 560)
            x: (scroll.availableWidth - width) / 2
            spacing: 8

            Item { implicitHeight: 4 }

            SettingsGroup {
                Layout.fillWidth: true
                SettingsRow {
                    objectName: "profileRow"
                    title: "Мой профиль"
                    subtitle: "Имя и фото"
                    onClicked: root.screenModel.openPage("profile")
                }
                SettingsRow {
                    objectName: "devicesRow"
                    title: "Устройства"
                    onClicked: root.screenModel.openPage("devices")
                }
            }

            SettingsSection { text: "Уведомления" }
            SettingsGroup {
                Layout.fillWidth: true
                SettingsSwitch {
                    objectName: "messageNotifications"
                    title: "Новые сообщения"
                    on: root.screenModel.messageNotifications
                    onSwitched: value => root.screenModel.setSwitch("messageNotifications", value)
                }
                SettingsSwitch {
                    objectName: "requestNotifications"
                    title: "Запросы в контакты"
                    on: root.screenModel.requestNotifications
                    onSwitched: value => root.screenModel.setSwitch("requestNotifications", value)
                }
                SettingsSwitch {
                    objectName: "emergencyNotifications"
                    title: "Тревоги доверенных контактов"
                    subtitle: "Не зависит от уведомлений о сообщениях и «без звука» чатов"
                    on: root.screenModel.emergencyNotifications
                    onSwitched: value => root.screenModel.setSwitch("emergencyNotifications", value)
                }
                SettingsChoice {
                    objectName: "notificationSound"
                    title: "Звук уведомлений"
                    labels: root.screenModel.soundLabels
                    currentIndex: root.screenModel.notificationSoundIndex
                    onChosen: index => root.screenModel.setNotificationSoundIndex(index)
                }
                SettingsRow {
                    pressable: false
                    subtitle: "Текст сообщений и имена в уведомлениях не показываются. Счётчики "
                        + "непрочитанного в приложении работают всегда."
                }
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
            }

            SettingsSection { text: "Конфиденциальность" }
            SettingsGroup {
                Layout.fillWidth: true
                SettingsRow {
                    objectName: "panicPinRow"
                    visible: root.screenModel.showPanicPin
                    title: "Паник-PIN"
                    subtitle: "Паник-код и получатели тревоги"
                    onClicked: root.screenModel.openPage("panicPin")
                }
                SettingsRow {
                    objectName: "setPinRow"
                    visible: root.screenModel.showSetPin
                    title: "Установить PIN"
                    subtitle: "Защитит переписку, если устройство попадёт в чужие руки."
                    onClicked: root.screenModel.openPage("pinSetup")
                }
                SettingsRow {
                    objectName: "lockRow"
                    visible: root.screenModel.showPinRows
                    title: "Заблокировать приложение"
                    onClicked: root.screenModel.openPage("lock")
                }
                SettingsRow {
                    objectName: "autoLockRow"
                    visible: root.screenModel.showPinRows
                    title: "Автоблокировка"
                    subtitle: root.screenModel.autoLockSubtitle
                    onClicked: root.openAutoLock()
                }
                SettingsRow {
                    objectName: "changePinRow"
                    visible: root.screenModel.showPinRows
                    title: "Изменить PIN"
                    onClicked: root.screenModel.openPage("pinChange")
                }
                SettingsRow {
                    objectName: "removePinRow"
                    visible: root.screenModel.showPinRows
                    title: "Отключить PIN"
                    onClicked: root.screenModel.openPage("pinRemove")
                }
                SettingsSwitch {
                    objectName: "sendTyping"
                    title: "Показывать, что я печатаю"
                    subtitle: "Собеседник увидит «печатает…». Сервер пересылает это событие сразу "
                        + "и не хранит его."
                    on: root.screenModel.sendTyping
                    onSwitched: value => root.screenModel.setSwitch("sendTyping", value)
                }
                SettingsSwitch {
                    objectName: "sendReadReceipts"
                    title: "Отчёты о прочтении"
                    subtitle: "Собеседник увидит, что вы прочитали его сообщения. Без этого сервер "
                        + "знает о прочтении только для счётчика непрочитанных и не показывает его "
                        + "собеседнику."
                    on: root.screenModel.sendReadReceipts
                    onSwitched: value => root.screenModel.setSwitch("sendReadReceipts", value)
                }
                SettingsSwitch {
                    objectName: "sendLinkPreviews"
                    title: "Автоматические превью ссылок"
                    subtitle: "Приложение само загружает страницу по ссылке, как только она "
                        + "появится в поле ввода: сайт увидит ваш IP и адрес ссылки, одноразовые "
                        + "ссылки могут сработать. Выключено — превью загружается только кнопкой "
                        + "«Показать превью»."
                    on: root.screenModel.sendLinkPreviews
                    onSwitched: value => root.screenModel.setSwitch("sendLinkPreviews", value)
                }
            }

            SettingsSection { text: "Оформление" }
            SettingsGroup {
                Layout.fillWidth: true
                // The three theme chips, the current one selected.
                RowLayout {
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 8
                    Layout.bottomMargin: 4
                    spacing: 8
                    Repeater {
                        model: [["system", "Системная"], ["light", "Светлая"], ["dark", "Тёмная"]]
                        delegate: Button {
                            required property var modelData
                            objectName: "theme_" + modelData[0]
                            text: modelData[1]
                            checkable: true
                            checked: root.screenModel.theme === modelData[0]
                            highlighted: checked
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
                    title: "Запускать при входе в macOS"
                    on: root.screenModel.startAtLogin
                    onSwitched: value => root.screenModel.setSwitch("startWithMacos", value)
                }
            }

            SettingsSection { text: "О приложении" }
            SettingsGroup {
                Layout.fillWidth: true
                SettingsRow {
                    objectName: "versionRow"
                    pressable: false
                    title: "Vesk"
                    subtitle: root.screenModel.versionText.length > 0
                        ? "Версия " + root.screenModel.versionText : "Версия…"
                }
                SettingsRow {
                    objectName: "licencesRow"
                    title: "Лицензии"
                    onClicked: root.screenModel.openPage("licences")
                }
                SettingsRow {
                    objectName: "deleteAccountRow"
                    title: "Удалить аккаунт"
                    subtitle: "Как отправить запрос на удаление аккаунта и данных"
                    trailingIcon: "external"
                    onClicked: root.screenModel.openDeleteAccount()
                }
                SettingsRow {
                    objectName: "privacyRow"
                    title: "Политика конфиденциальности"
                    onClicked: root.screenModel.openPrivacy()
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    implicitHeight: 1
                    color: Theme.outline
                    opacity: 0.3
                }
                LogoutButton {
                    Layout.leftMargin: 8
                    Layout.bottomMargin: 4
                    buttonModel: root.screenModel.logoutButton
                }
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
