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

    // The nickname is what a newcomer types first.
    Component.onCompleted: nicknameField.focusInput()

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
                VeskMark {
                    objectName: "registrationMark"
                    anchors.fill: parent
                    anchors.margins: 12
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
                id: nicknameField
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
            AppCheckBox {
                objectName: "consentBox"
                Layout.fillWidth: true
                text: "Я принимаю Условия использования и Политику конфиденциальности."
                checked: root.screenModel.consent
                enabled: !root.screenModel.busy
                onToggled: root.screenModel.consent = checked
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                TextButton {
                    objectName: "termsLink"
                    text: "Условия"
                    onClicked: root.screenModel.openTerms()
                }
                TextButton {
                    objectName: "privacyLink"
                    text: "Конфиденциальность"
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
            TextButton {
                id: linkButton
                objectName: "linkDeviceButton"
                Layout.fillWidth: true
                visible: root.screenModel.showLinkButton
                enabled: !root.screenModel.busy
                text: "Подключить к существующему аккаунту"
                onClicked: root.screenModel.openDeviceLink()
                // The text wraps rather than run past the window at a large text size; placed
                // by hand, as a wrapping text in a row layout sizes itself in a loop.
                contentItem: Item {
                    implicitWidth: 28 + linkText.implicitWidth
                    implicitHeight: Math.max(20, linkText.implicitHeight)
                    Icon {
                        x: linkText.x - 28
                        anchors.verticalCenter: parent.verticalCenter
                        name: "devices"
                        size: 20
                        color: Theme.primary
                    }
                    Label {
                        id: linkText
                        width: Math.min(implicitWidth, parent.width - 28)
                        // Centred by its lines' width, so the icon stays beside the text.
                        x: 28 + (parent.width - 28 - contentWidth) / 2
                        anchors.verticalCenter: parent.verticalCenter
                        text: linkButton.text
                        font: linkButton.font
                        color: Theme.primary
                        wrapMode: Text.Wrap
                    }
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
