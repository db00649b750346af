import QtQuick
import Vantorelle

// Shows one fixed snack bar at a time across the full width of its place at the bottom of the
// window. A new snack bar replaces the current one and gets its own full duration.
Item {
    id: host

    readonly property string currentText: d.text
    readonly property bool shown: d.shown
    readonly property Item visibleSnackBar: d.shown ? bar : null

    function showError(text) {
        show(text, 2000)
    }

    function show(text, durationMs) {
        hideCurrent()
        d.text = text
        hideTimer.interval = durationMs > 0 ? durationMs : 4000
        d.shown = true
        hideTimer.restart()
    }

    function hideCurrent() {
        hideTimer.stop()
        d.shown = false
        d.text = ""
    }

    implicitHeight: bar.implicitHeight
    height: implicitHeight
    z: 10

    QtObject {
        id: d
        property string text
        property bool shown: false
    }

    Timer {
        id: hideTimer
        onTriggered: host.hideCurrent()
    }

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        implicitHeight: label.implicitHeight
        height: implicitHeight
        visible: d.shown
        color: Theme.inverseSurface

        Accessible.role: Accessible.AlertMessage
        Accessible.name: d.text

        // Elevation 6 along the only free edge: a short shadow fading upwards.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.top
            height: 6
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0) }
                GradientStop { position: 1.0; color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.16) }
            }
        }

        // The bar takes the clicks that land on it instead of the page underneath.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
        }

        Text {
            id: label
            width: parent.width
            leftPadding: 24
            rightPadding: 24
            topPadding: 14
            bottomPadding: 14
            text: d.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font: Theme.bodyMedium
            lineHeight: Theme.bodyMediumLineHeight
            lineHeightMode: Text.FixedHeight
            color: Theme.inverseOnSurface
            verticalAlignment: Text.AlignVCenter
        }
    }
}
