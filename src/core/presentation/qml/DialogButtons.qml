import QtQuick
import QtQuick.Controls

// The button row of an AppDialog: on the card itself, aligned to the end, with the card's
// margins.
DialogButtonBox {
    background: null
    alignment: Qt.AlignRight
    spacing: 8
    padding: 12
    leftPadding: 20
    rightPadding: 20
    bottomPadding: 16
}
