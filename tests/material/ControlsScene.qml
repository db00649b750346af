import QtQuick
import QtQuick.Controls.Basic
import Vantorelle

// One of each control, set up the way the screens use them, on a themed window.
ApplicationWindow {
    id: window

    width: 640
    height: 480
    visible: true
    color: Theme.surface
    font.family: Theme.fontFamily
    // As the app's root does, so that a page without a background of its own shows the surface.
    palette.window: Theme.surface

    property int cancelled: 0

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: Page {
            objectName: "page"
        }
    }

    Column {
        x: 300
        y: 20
        spacing: 12

        FilledButton { objectName: "filled"; text: "Start" }
        OutlinedButton { objectName: "outlined"; text: "Exit App" }
        TextButton { objectName: "textButton"; text: "Cancel" }
        UnderlineTextField { objectName: "password"; width: 280; hint: "Password"; obscured: true }
        UnderlineTextField { objectName: "account"; width: 280; hint: "Account" }
        M3CheckBox { objectName: "check"; accessibleName: "Remember me" }
        SelectableText { objectName: "selectable"; width: 280; text: "Access Code: <b>42</b>" }
        ProgressSpinner { objectName: "spinner" }
    }

    M3Dialog {
        id: dialog
        objectName: "dialog"
        title: "Confirm Logout"
        text: "Are you sure you want to logout the app?"
        onRejected: window.cancelled++

        TextButton { objectName: "dialogCancel"; text: "Cancel"; onClicked: dialog.close() }
        TextButton { objectName: "dialogLogout"; text: "Logout" }
    }

    ProgressDialog {
        objectName: "progress"
        label: "Waiting..."
    }

    SnackBarHost {
        objectName: "snackBarHost"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
