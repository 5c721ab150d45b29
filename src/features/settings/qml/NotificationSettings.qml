import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import App.Settings
import Vesk.Presentation

// "Уведомления": which notifications come and how they sound.
SettingsGroup {
    id: root
    required property SettingsScreenModel screenModel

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
        objectName: "notificationPrivacyNote"
        pressable: false
        subtitle: "Текст сообщений и имена в уведомлениях не показываются. Счётчики "
            + "непрочитанного в приложении работают всегда."
    }
}
