import QtQuick
import QtQuick.Controls.Basic
import Vantorelle

// The first page: replaces the backend, asks whether the host service runs, and gives way
// to the host info page or the host start screen.
Page {
    id: page
    objectName: "introPage"

    background: Rectangle { color: "#FFFFFFFF" }

    // The next pages load on the QML loader thread while this page shows, not with it, so the
    // first frame does not wait for them. One that is not ready yet when it is needed is
    // created from its file, which completes the load there and then.
    readonly property Component _hostInfoPage: Qt.createComponent("HostInfoPage.qml",
                                                                  Component.Asynchronous)
    readonly property Component _hostStartView: Qt.createComponent("HostStartView.qml",
                                                                   Component.Asynchronous)

    function _next(component) {
        return component.status === Component.Ready ? component : component.url
    }

    IntroController {
        id: controller
        onNavigateToHostInfo: page.StackView.view.replace(page._next(page._hostInfoPage))
        onNavigateToHostStart: page.StackView.view.replace(page._next(page._hostStartView))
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
            // A plain Text does not take the window's font.
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: Font.Bold
            color: "#FF424242"
        }
    }
}
