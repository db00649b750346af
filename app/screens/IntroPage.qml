import QtQuick
import QtQuick.Controls.Basic

// Stand-in until the start-up page lands.
Page {
    background: Rectangle { color: "#FFFFFF" }
    Text {
        anchors.centerIn: parent
        text: "Starting..."
        font.pixelSize: 18
        font.bold: true
        color: "#424242"
    }
}
