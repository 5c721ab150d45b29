import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Root
import Vesk.Presentation

// The account could not be read from the keychain. Nothing was deleted; the only way on is to
// read it again.
Item {
    id: root
    objectName: "storageErrorPage"
    required property RootViewModel rootModel

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 480)
        spacing: 12
        Label {
            color: Theme.textOnSurface
            objectName: "storageErrorText"
            Layout.fillWidth: true
            text: "Не удалось прочитать защищённое хранилище. Данные не удалены."
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.titleMedium
        }
        Label {
            objectName: "storageErrorCode"
            Layout.fillWidth: true
            text: "Код диагностики: " + root.rootModel.storageFailureCode
            horizontalAlignment: Text.AlignHCenter
            color: Theme.textOnSurfaceVariant
        }
        FilledButton {
            objectName: "storageErrorRetry"
            Layout.alignment: Qt.AlignHCenter
            text: "Повторить"
            onClicked: root.rootModel.retryLoad()
        }
    }
}
