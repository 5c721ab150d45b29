import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Accounts
import Vesk.Presentation

// Creating an account, or finishing the attempt stored on this device. Everything it shows
// comes from its view-model; the fields and the consent tick are the only things it keeps.
Item {
    id: root
    objectName: "registrationScreen"
    required property RegistrationScreenModel screenModel

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(root.width - 48, 420)
            x: (root.width - width) / 2
            y: Math.max(24, (root.height - implicitHeight) / 2)
            spacing: 12

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 8
                implicitWidth: 104
                implicitHeight: 104
                radius: 28
                color: Theme.primaryContainer
                Accessible.role: Accessible.Graphic
                Accessible.name: "Vesk"
                Image {
                    anchors.fill: parent
                    anchors.margins: 12
                    source: "qrc:/assets/icons/vesk_mark.png"
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                }
            }
            Label {
                color: Theme.textOnSurface
                objectName: "registrationTitle"
                Layout.fillWidth: true
                text: root.screenModel.title
                font.pixelSize: Theme.titleLarge
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "registrationSubtitle"
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                text: root.screenModel.subtitle
                color: Theme.textOnSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            FormField {
                objectName: "nicknameField"
                Layout.fillWidth: true
                label: "Ник"
                prefix: "@"
                placeholder: "Nik"
                maximumLength: 31
                text: root.screenModel.nickname
                errorText: root.screenModel.nicknameError
                enabled: root.screenModel.fieldsEnabled
                onEdited: value => root.screenModel.nickname = value
                onAccepted: displayNameField.focusInput()
            }
            FormField {
                id: displayNameField
                objectName: "displayNameField"
                Layout.fillWidth: true
                label: "Имя (необязательно)"
                text: root.screenModel.displayName
                errorText: root.screenModel.displayNameError
                enabled: root.screenModel.fieldsEnabled
                onEdited: value => root.screenModel.displayName = value
                onAccepted: root.submit()
            }
            CheckBox {
                objectName: "consentBox"
                Layout.fillWidth: true
                text: "Я принимаю Условия использования и Политику конфиденциальности."
                checked: root.screenModel.consent
                enabled: !root.screenModel.busy
                onToggled: root.screenModel.consent = checked
                contentItem: Label {
                    color: Theme.textOnSurface
                    leftPadding: parent.indicator.width + parent.spacing
                    text: parent.text
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Button {
                    objectName: "termsLink"
                    text: "Условия"
                    flat: true
                    onClicked: root.screenModel.openTerms()
                }
                Button {
                    objectName: "privacyLink"
                    text: "Конфиденциальность"
                    flat: true
                    onClicked: root.screenModel.openPrivacy()
                }
            }
            ColumnLayout {
                objectName: "unopenedLink"
                Layout.fillWidth: true
                visible: root.screenModel.unopenedLink.length > 0
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: "Не удалось открыть браузер. Откройте страницу сами:"
                    color: Theme.textOnSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                // Selectable, so that the address can be copied.
                TextEdit {
                    objectName: "unopenedLinkAddress"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    text: root.screenModel.unopenedLink
                    color: Theme.primary
                    selectionColor: Theme.primaryContainer
                    selectedTextColor: Theme.textOnPrimaryContainer
                    font.pixelSize: Theme.bodyMedium
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WrapAnywhere
                }
            }
            Label {
                objectName: "registrationError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.screenModel.errorText
                color: Theme.error
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            FilledButton {
                objectName: "registerButton"
                Layout.fillWidth: true
                Layout.topMargin: 4
                enabled: root.screenModel.canSubmit
                text: root.screenModel.busy ? "" : root.screenModel.submitLabel
                onClicked: root.submit()
                BusyIndicator {
                    objectName: "registerBusy"
                    anchors.centerIn: parent
                    height: parent.height - 12
                    width: height
                    running: root.screenModel.busy
                    visible: running
                }
            }
            Button {
                objectName: "linkDeviceButton"
                Layout.fillWidth: true
                visible: root.screenModel.showLinkButton
                enabled: !root.screenModel.busy
                flat: true
                text: "Подключить к существующему аккаунту"
                onClicked: root.screenModel.openDeviceLink()
                contentItem: RowLayout {
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    Icon { name: "devices"; size: 20; color: Theme.primary }
                    Label { text: parent.parent.text; color: Theme.primary }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }

    function submit() {
        if (!root.screenModel.consent)
            return
        root.forceActiveFocus()
        root.screenModel.submit()
    }
}
