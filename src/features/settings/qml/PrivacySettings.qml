import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import App.Settings
import Vesk.Presentation

// "Конфиденциальность": the photo cache, the PIN rows an account has, and what others see of the
// user.
SettingsGroup {
    id: root
    objectName: "privacySettings"
    required property SettingsScreenModel screenModel
    // The photos area's cache entries, the card's first row; none: not shown.
    property Component photoCacheEntry
    signal autoLockRequested()
    signal notice(string message)

    Layout.fillWidth: true
    Loader {
        id: photoCache
        objectName: "photoCacheEntry"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 8
        Layout.bottomMargin: 4
        visible: root.photoCacheEntry !== null
        sourceComponent: root.photoCacheEntry
    }
    Connections {
        target: photoCache.item
        ignoreUnknownSignals: true
        function onNotice(message) { root.notice(message) }
    }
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
        onClicked: root.autoLockRequested()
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
