import QtQuick
import QtQuick.Controls
import Vesk.Presentation

// A heading between two cards of rows.
Label {
    leftPadding: 16
    topPadding: 12
    font.pixelSize: Theme.titleMedium
    font.weight: Font.DemiBold
    color: Theme.primary
}
