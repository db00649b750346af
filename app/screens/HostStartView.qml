import QtQuick
import QtQuick.Controls.Basic

// Stand-in until the host start screen lands; it keeps this objectName.
Page {
    objectName: "hostStartView"
    Text {
        anchors.centerIn: parent
        text: "Host start"
    }
}
