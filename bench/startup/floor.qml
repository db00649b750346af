import QtQuick

// The floor: the least a Qt Quick app can show, one text in a window of the app's size.
Window {
    width: 1280
    height: 720
    visible: false
    color: "white"

    Text {
        anchors.centerIn: parent
        text: "Starting..."
        font.pixelSize: 18
    }
}
