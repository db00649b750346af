import QtQuick
import QtQuick.Controls.Basic

// Stand-in until the host start screen lands.
Page {
    objectName: "hostStartView"
}
