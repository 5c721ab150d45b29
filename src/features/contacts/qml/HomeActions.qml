import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
import App.Contacts

// The floating action row: group call, refresh, and the add-contact button in its extended or
// icon-only form.
RowLayout {
    id: root
    required property ContactsScreenModel screenModel
    property bool compactAdd: false
    signal groupCallClicked()
    signal addClicked()

    spacing: 8

    RoundIconButton {
        objectName: "groupCall"
        enabled: root.screenModel.groupCallEnabled
        text: "\u{260F}"
        font.pixelSize: Theme.titleMedium
        ToolTip.visible: hovered
        ToolTip.text: "Групповой звонок"
        Accessible.name: "Групповой звонок"
        onClicked: root.groupCallClicked()
    }
    RoundIconButton {
        objectName: "refreshContacts"
        enabled: !root.screenModel.loading
        text: "\u{27F3}"
        font.pixelSize: Theme.titleMedium
        ToolTip.visible: hovered
        ToolTip.text: "Обновить контакты"
        Accessible.name: "Обновить контакты"
        onClicked: root.screenModel.refresh()
    }
    RoundIconButton {
        objectName: "addContact"
        visible: root.compactAdd
        text: "+"
        font.pixelSize: Theme.titleLarge
        highlighted: true
        ToolTip.visible: hovered
        ToolTip.text: "Добавить контакт"
        Accessible.name: "Добавить контакт"
        onClicked: root.addClicked()
    }
    FilledButton {
        objectName: "addContactExtended"
        visible: !root.compactAdd
        text: "+  Добавить контакт"
        Accessible.name: "Добавить контакт"
        onClicked: root.addClicked()
    }
}
