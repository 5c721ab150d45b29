import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// An icon button of the chat's bars with its tooltip; dimmed while disabled.
AppToolButton {
    id: root
    property string glyph
    property bool filled: false
    property string tip

    implicitWidth: 40
    implicitHeight: 40
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
    Accessible.name: tip
    contentItem: ChatIcon {
        name: root.glyph
        filled: root.filled
        size: 22
        color: root.enabled ? Theme.textOnSurface : Theme.outline
        opacity: root.enabled ? 1 : 0.6
    }
}
