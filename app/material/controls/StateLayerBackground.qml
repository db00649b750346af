import QtQuick
import QtQuick.Templates as T
import Vantorelle

// The stadium container of the buttons with its state layer (hover 8 %, focus and press 10 %)
// and the keyboard focus ring.
Item {
    id: background

    required property T.AbstractButton control
    property color containerColor
    property real containerOpacity: 1
    property color borderColor: "transparent"
    property color stateColor

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: background.containerColor
        opacity: background.containerOpacity
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: background.borderColor
        visible: background.borderColor.a > 0
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: background.stateColor
        visible: background.control.enabled
        opacity: background.control.down ? 0.10
               : background.control.visualFocus ? 0.10
               : background.control.hovered ? 0.08 : 0
    }

    // Keyboard focus: a 3 px ring 2 px outside the container.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -5
        radius: height / 2
        color: "transparent"
        border.width: 3
        border.color: Theme.secondary
        visible: background.control.visualFocus
    }
}
