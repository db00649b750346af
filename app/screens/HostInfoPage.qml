import QtQuick
import QtQuick.Controls.Basic

// Stand-in until the host info page lands.
Page {
    objectName: "hostInfoPage"
}
