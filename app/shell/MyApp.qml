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
    font.family: Theme.fontFamily
    locale: Qt.locale("en_US")

    StackView {
        id: navigator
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
