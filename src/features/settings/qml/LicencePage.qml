import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Settings
import Vesk.Presentation

// "Лицензии": the application's name and version over the packages this build ships, each
// with how many licence texts it has; a package opens its texts, shown as they are written.
Page {
    id: root
    objectName: "licencePage"
    required property LicencePageModel pageModel
    // The package whose texts show; -1: the list.
    property int openRow: -1

    signal backRequested()

    function back() {
        if (root.openRow >= 0)
            root.openRow = -1
        else
            root.backRequested()
    }

    background: Rectangle { color: Theme.background }
    Keys.onEscapePressed: root.back()

    header: PageHeader {
        objectName: "licence"
        title: root.openRow >= 0 ? root.pageModel.labelOf(root.openRow) : "Лицензии"
        backName: "licenceBack"
        onBackClicked: root.back()
    }

    ListView {
        id: packages
        objectName: "licencePackages"
        anchors.fill: parent
        visible: root.openRow < 0
        clip: true
        model: root.pageModel
        header: ColumnLayout {
            width: packages.width
            spacing: 4
            Label {
                objectName: "licenceApplication"
                Layout.fillWidth: true
                Layout.topMargin: 20
                horizontalAlignment: Text.AlignHCenter
                color: Theme.textOnSurface
                text: root.pageModel.applicationName
                font.pixelSize: Theme.titleLarge
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "licenceVersion"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                horizontalAlignment: Text.AlignHCenter
                color: Theme.textOnSurfaceVariant
                text: root.pageModel.versionText
            }
        }
        delegate: ItemDelegate {
            id: row
            required property int index
            required property string label
            required property string countText
            objectName: "licencePackage_" + row.label
            width: packages.width
            leftPadding: 16
            rightPadding: 16
            contentItem: ColumnLayout {
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    color: Theme.textOnSurface
                    text: row.label
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.bodyLarge
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    color: Theme.textOnSurfaceVariant
                    text: row.countText
                    font.pixelSize: Theme.labelSize + 1
                }
            }
            onClicked: root.openRow = row.index
        }
        ScrollBar.vertical: ScrollBar {}
    }

    ScrollView {
        id: texts
        objectName: "licenceTexts"
        anchors.fill: parent
        visible: root.openRow >= 0
        contentWidth: availableWidth
        Column {
            width: texts.availableWidth
            padding: 16
            spacing: 24
            Repeater {
                model: root.openRow >= 0 ? root.pageModel.textsOf(root.openRow) : []
                delegate: Text {
                    required property string modelData
                    objectName: "licenceText"
                    width: texts.availableWidth - 32
                    color: Theme.textOnSurface
                    text: modelData
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.bodyMedium
                }
            }
        }
    }
}
