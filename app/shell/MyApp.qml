import QtQuick
import QtQuick.Controls.Basic
import Vantorelle

// The root of the UI: one navigator that holds one page at a time, and the snack-bar host.
ApplicationWindow {
    id: root

    property alias navigator: navigator
    property alias snackBarHost: snackBarHost

    title: "Vantorelle"
    visible: false
    color: Theme.surface
    // Controls that take their colours from the palette (a Page's background, for one) follow
    // the theme.
    palette.window: Theme.surface
    palette.windowText: Theme.onSurface
    palette.base: Theme.surface
    palette.alternateBase: Theme.surfaceContainerLow
    palette.text: Theme.onSurface
    palette.placeholderText: Theme.onSurfaceVariant
    palette.button: Theme.surfaceContainerHigh
    palette.buttonText: Theme.onSurface
    palette.brightText: Theme.onPrimary
    palette.highlight: Theme.primary
    palette.highlightedText: Theme.onPrimary
    palette.link: Theme.primary
    palette.toolTipBase: Theme.inverseSurface
    palette.toolTipText: Theme.inverseOnSurface
    font.family: Theme.fontFamily
    locale: Qt.locale("en_US")

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: IntroPage {}
    }

    SnackBarHost {
        id: snackBarHost
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
