import QtQuick
import Vantorelle

// Read-only text the user can select and copy, in bodyMedium on the surface.
TextEdit {
    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    font: Theme.bodyMedium
    color: Theme.onSurface
    selectionColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.38)
    selectedTextColor: Theme.onSurface

    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
