import QtQuick
import QtQuick.Layouts
import Vantorelle

// A modal dialog the user cannot dismiss: a spinner and a label in a row as narrow as they are.
// The code that opens it closes it.
M3Dialog {
    id: dialog

    property string label

    dismissable: false
    padding: 20
    width: implicitWidth

    contentItem: RowLayout {
        spacing: 20

        ProgressSpinner {
            running: dialog.visible
        }

        Text {
            text: dialog.label
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.onSurface
        }
    }
}
