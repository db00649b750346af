import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorelle

// Every control in the states the screens show them, for a look by eye.
ApplicationWindow {
    id: window

    width: 1000
    height: 640
    visible: true
    color: Theme.surface
    font.family: Theme.fontFamily
    palette.window: Theme.surface

    function stage(n) {
        if (n === 1) {
            snackBarHost.showError("Error: Exception: Please enter your Access Code, Password and Authorization.")
            password.forceActiveFocus()
        } else if (n === 2) {
            snackBarHost.hideCurrent()
            confirm.open()
        } else if (n === 3) {
            progress.open()
        } else if (n === 4) {
            progress.close()
            confirm.close()
            start.forceActiveFocus(Qt.TabFocusReason)
        }
    }

    Page {
        anchors.fill: parent

        RowLayout {
            anchors.fill: parent
            anchors.margins: 20
            spacing: 40

            ColumnLayout {
                Layout.preferredWidth: 480
                Layout.alignment: Qt.AlignTop
                spacing: 10

                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Start Your Vantorelle Service"
                    font: Theme.headlineLarge
                    color: Theme.onSurface
                }
                UnderlineTextField { Layout.fillWidth: true; hint: "Please enter your Vantorelle Account"; text: "alice" }
                UnderlineTextField { id: password; Layout.fillWidth: true; hint: "Please enter your Vantorelle Password"; obscured: true; text: "secret" }
                UnderlineTextField { Layout.fillWidth: true; hint: "Please enter your Pairing Code" }
                RowLayout {
                    M3CheckBox { checked: true; accessibleName: "Remember me" }
                    Text { text: "Remember me"; font: Theme.bodyMedium; color: Theme.onSurface }
                    M3CheckBox { }
                    Text { text: "unchecked"; font: Theme.bodyMedium; color: Theme.onSurface }
                }
                FilledButton { id: start; Layout.fillWidth: true; text: "Start" }
                RowLayout {
                    spacing: 20
                    FilledButton { Layout.fillWidth: true; text: "Logout" }
                    OutlinedButton { Layout.fillWidth: true; text: "Exit App" }
                }
                RowLayout {
                    spacing: 8
                    TextButton { text: "Cancel" }
                    TextButton { text: "Logout" }
                    FilledButton { text: "Disabled"; enabled: false }
                    ProgressSpinner { }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 10

                Text { text: "Info"; font.pixelSize: 24; font.bold: true; color: Theme.onSurface }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: code.implicitHeight + 20
                    radius: 10
                    color: "#FFFFFF"
                    SelectableText { id: code; x: 10; y: 10; width: parent.width - 20; text: "Access Code: 123 456 789" }
                }
                Text { text: "titleLarge 22/28"; font: Theme.titleLarge; color: Theme.onSurface }
                Text { text: "bodyLarge 16/24"; font: Theme.bodyLarge; color: Theme.onSurface }
                Text { text: "bodyMedium 14/20"; font: Theme.bodyMedium; color: Theme.onSurface }
                Text { text: "labelLarge 14/20"; font: Theme.labelLarge; color: Theme.onSurface }
                Flow {
                    Layout.fillWidth: true
                    spacing: 4
                    Repeater {
                        model: ["primary", "onPrimary", "primaryContainer", "onPrimaryContainer", "secondary",
                                "secondaryContainer", "tertiary", "tertiaryContainer", "error", "errorContainer",
                                "surface", "surfaceDim", "surfaceContainerLowest", "surfaceContainerLow",
                                "surfaceContainer", "surfaceContainerHigh", "surfaceContainerHighest",
                                "surfaceVariant", "onSurfaceVariant", "outline", "outlineVariant",
                                "inverseSurface", "inversePrimary", "onSurface"]
                        Rectangle {
                            width: 40; height: 24
                            color: Theme[modelData]
                            border.color: Theme.outlineVariant
                        }
                    }
                }
            }
        }
    }

    M3Dialog {
        id: confirm
        title: "Confirm Logout"
        text: "Are you sure you want to logout the app?"
        TextButton { text: "Cancel"; onClicked: confirm.close() }
        TextButton { text: "Logout" }
    }

    ProgressDialog {
        id: progress
        label: "Waiting..."
    }

    SnackBarHost {
        id: snackBarHost
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
