import QtQuick
import QtQuick.Controls.Basic
import Vantorelle

// The first page: replaces the backend, asks whether the host service runs, and gives way
// to the host info page or the host start screen.
Page {
    id: page
    objectName: "introPage"

    background: Rectangle { color: "#FFFFFFFF" }

    IntroController {
        id: controller
        onNavigateToHostInfo: page.StackView.view.replace(hostInfoPage)
        onNavigateToHostStart: page.StackView.view.replace(hostStartView)
    }

    Component {
        id: hostInfoPage
        HostInfoPage {}
    }

    Component {
        id: hostStartView
        HostStartView {}
    }

    StackView.onActivated: controller.start(page)

    Column {
        anchors.centerIn: parent
        spacing: 20

        ProgressSpinner {
            objectName: "introSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Starting..."
            font.pixelSize: 18
            font.weight: Font.Bold
            color: "#FF424242"
        }
    }
}
