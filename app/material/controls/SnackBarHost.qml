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
        // As tall as the whole text needs, never taller than the window it sits in; a text
        // longer than that scrolls inside the bar.
        readonly property real maximumHeight: host.parent ? host.parent.height : Infinity
        implicitHeight: Math.min(label.implicitHeight, maximumHeight)
        height: implicitHeight
        visible: d.shown
        color: Theme.inverseSurface

        // An alert only while it shows, so that a screen reader finds none the rest of the time.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: d.text
        Accessible.ignored: !d.shown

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

        Flickable {
            id: scroller
            anchors.fill: parent
            clip: contentHeight > height
            interactive: contentHeight > height
            contentWidth: width
            contentHeight: label.implicitHeight
            boundsBehavior: Flickable.StopAtBounds

            Text {
                id: label
                objectName: "snackBarText"
                width: scroller.width
                leftPadding: 24
                rightPadding: 24
                topPadding: 14
                bottomPadding: 14
                // A break at the end would only add an empty line.
                text: d.text.replace(/\s+$/, "")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                lineHeight: Theme.bodyMediumLineHeight
                lineHeightMode: Text.FixedHeight
                color: Theme.inverseOnSurface
                verticalAlignment: Text.AlignVCenter
                // The bar speaks for its text.
                Accessible.ignored: true
            }
        }
    }
}
