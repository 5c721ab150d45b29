import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Pin

// The panic PIN's page: what it does, its alert recipients, and the entries that fit the
// session the device holds now. It follows the session; it keeps nothing of its own.
Page {
    id: root
    objectName: "panicPinPage"
    required property PinSettingsModel settingsModel
    signal backRequested()
    // The alert recipients' page (the emergency settings).
    signal recipientsRequested()

    background: Rectangle { color: Theme.background }

    header: PageHeader {
        id: header
        title: "Паник-PIN"
        backName: "panicPinBack"
        onBackClicked: root.backRequested()
    }
    // Escape goes back, as the arrow does; a dialog open over the page takes it first.
    DialogKeys {
        scope: root
        rejectButton: header.backButton
    }

    component Entry: ItemDelegate {
        id: entry
        property string title
        property string subtitle
        property string glyph
        property bool arrow: false
        Layout.fillWidth: true
        leftPadding: 16
        rightPadding: 16
        // Reached with Tab, ringed, and opened with Enter as with Space.
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: entry.clicked()
        Keys.onEnterPressed: entry.clicked()
        FocusRing {
            cornerRadius: 16
            outset: 0
            shown: entry.visualFocus
        }
        contentItem: RowLayout {
            spacing: 12
            Icon {
                name: entry.glyph
                size: 20
                color: entry.enabled ? Theme.textOnSurface : Theme.textOnSurfaceVariant
                opacity: entry.enabled ? 1 : 0.5
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                    opacity: entry.enabled ? 1 : 0.5
                    text: entry.title
                    font.pixelSize: Theme.bodyLarge
                }
                Label {
                    objectName: entry.objectName + "Subtitle"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurfaceVariant
                    opacity: entry.enabled ? 1 : 0.5
                    text: entry.subtitle
                }
            }
            Label {
                visible: entry.arrow
                text: "›"
                color: Theme.textOnSurfaceVariant
                font.pixelSize: 20
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 560)
            x: (scroll.availableWidth - width) / 2
            spacing: 4

            Label {
                objectName: "panicPinIntro"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.bottomMargin: 8
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                text: "Паник-PIN открывает приложение и незаметно отправляет тревогу "
                    + "выбранным контактам."
            }
            Entry {
                objectName: "panicRecipients"
                title: "Получатели тревоги"
                subtitle: "Доверенные контакты и личные инструкции"
                glyph: "person"
                arrow: true
                enabled: root.settingsModel.sessionValid
                onClicked: root.recipientsRequested()
            }
            Entry {
                objectName: "panicConfigure"
                visible: root.settingsModel.sessionProtected
                title: "Настроить паник-PIN"
                glyph: "lock"
                arrow: true
                onClicked: dialogs.openPanic(false)
            }
            Entry {
                objectName: "panicDisable"
                visible: root.settingsModel.sessionProtected
                title: "Отключить паник-PIN"
                glyph: "warning"
                onClicked: dialogs.openPanic(true)
            }
            Entry {
                objectName: "panicSetPin"
                visible: !root.settingsModel.sessionProtected && root.settingsModel.sessionValid
                title: "Установить обычный PIN"
                subtitle: "Нужен для настройки паник-PIN"
                glyph: "lock"
                onClicked: dialogs.open("pinSetup")
            }
            Label {
                objectName: "panicSignInAgain"
                visible: !root.settingsModel.sessionValid
                Layout.fillWidth: true
                Layout.topMargin: 8
                wrapMode: Text.Wrap
                color: Theme.textOnSurfaceVariant
                text: "Повторите вход на этом устройстве."
            }
        }
    }

    PinDialogs {
        id: dialogs
        settingsModel: root.settingsModel
    }
}
