import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Settings
import Vesk.Presentation

// How long the application may stay idle before it asks for the PIN. Closes with a number of
// minutes (0: off) through `chosen`, or without one.
AppDialog {
    id: root
    objectName: "autoLockDialog"
    required property SettingsScreenModel screenModel
    required property int minutes
    property string errorText

    signal chosen(int minutes)

    preferredWidth: 420
    title: "Автоблокировка"

    function save() {
        const error = root.screenModel.autoLockError(field.text)
        root.errorText = error
        if (error.length > 0)
            return
        root.chosen(parseInt(field.text, 10))
        root.close()
    }

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            color: Theme.textOnSurface
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Приложение запросит PIN после указанного времени без действий. Во время "
                + "звонка таймер приостановлен."
        }
        Label {
            color: Theme.textOnSurface
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "На компьютере уведомления и входящие звонки будут приостановлены до ввода PIN."
        }
        FormField {
            id: field
            objectName: "autoLockField"
            Layout.fillWidth: true
            // Off opens with a suggested 5: the label says that it is off now, as the row does.
            label: root.minutes === 0 ? "Минуты бездействия (сейчас выключена)" : "Минуты бездействия"
            // Uncut: a pasted number too long for the range is refused when saved, not shortened.
            digitsOnly: true
            text: root.screenModel.autoLockInitialText(root.minutes)
            errorText: root.errorText
            inputMethodHints: Qt.ImhDigitsOnly
            onEdited: value => text = value
            onAccepted: root.save()
        }
    }

    footer: DialogButtons {
        TextButton {
            objectName: "autoLockOff"
            text: "Выключить"
            onClicked: {
                root.chosen(0)
                root.close()
            }
        }
        TextButton {
            objectName: "autoLockCancel"
            text: "Отмена"
            onClicked: root.close()
        }
        FilledButton {
            objectName: "autoLockSave"
            text: "Сохранить"
            onClicked: root.save()
        }
    }
}
