import QtQuick
import QtQuick.Controls.Basic

// Stand-in until the host info page lands; it keeps this objectName.
Page {
    objectName: "hostInfoPage"
    Text {
        anchors.centerIn: parent
        text: "Host info"
    }
}
