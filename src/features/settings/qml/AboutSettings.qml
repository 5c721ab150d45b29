import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import App.Settings
import Vesk.Presentation

// "О приложении": the version, the licences, the site pages and the log-out button.
SettingsGroup {
    id: root
    required property SettingsScreenModel screenModel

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
