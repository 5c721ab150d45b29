import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation

// Choosing the disappearing-message period: one option per period, the current one marked.
// Choosing closes the dialog with the period; closing it otherwise chooses nothing.
AppDialog {
    id: root
    property var options: [] // {seconds, label, current}
    signal chosen(int seconds)

    objectName: "timerDialog"
    preferredWidth: 380
    title: "Исчезающие сообщения"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: ColumnLayout {
        spacing: 4
        Label {
            objectName: "timerExplanation"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            wrapMode: Text.Wrap
            color: Theme.textOnSurfaceVariant
            text: "Новые сообщения удалятся у обоих собеседников одновременно через выбранное время после того, как их прочитают. Если собеседник выключил отчёты о прочтении, ваша копия отсчитывается от доставки. Копии, снимки экрана и старые версии приложения это не отменяет."
        }
        Repeater {
            model: root.options
            AppRadioButton {
                required property var modelData
                objectName: "timerOption-" + modelData.seconds
                Layout.fillWidth: true
                text: modelData.label
                checked: modelData.current
                onClicked: {
                    const seconds = modelData.seconds
                    root.close()
                    root.chosen(seconds)
                }
            }
        }
    }
}
