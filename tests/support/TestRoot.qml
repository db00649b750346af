import QtQuick
import QtQuick.Controls.Basic
import Vantorelle

// A root like the app's for the window tests: an ApplicationWindow with a navigator and a
// snack-bar host. The navigator starts on firstPage (a URL), or on a blank page without one.
ApplicationWindow {
    id: root

    property alias navigator: navigator
    property alias snackBarHost: snackBarHost
    property string firstPage: ""

    width: 900
    height: 600
    color: Theme.surface
    font.family: Theme.fontFamily

    // Replaces the navigator's page by the page at url, at once or with the replace transition.
    function open(url, animated) {
        navigator.replace(url, {}, animated ? StackView.ReplaceTransition : StackView.Immediate)
    }

    Component {
        id: blankPage
        Page { objectName: "firstPage" }
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: root.firstPage !== "" ? root.firstPage : blankPage
    }

    SnackBarHost {
        id: snackBarHost
        objectName: "snackBarHost"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
