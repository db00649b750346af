import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorelle

// The dashboard: access code, connection status and the client list, with Logout and Exit App.
// Everything shown comes from HostInfoViewModel; the view keeps no data of its own.
Item {
    id: view

    function _showLogoutConfirmationDialog() {
        logoutConfirmationDialog.open()
    }

    function _showExitConfirmationDialog() {
        exitConfirmationDialog.open()
    }

    function _logout() {
        // Found before the wait and used after it.
        const root = ApplicationWindow.window
        const navigator = root.navigator
        const snackBarHost = root.snackBarHost
        waitingDialog.open()
        HostInfoViewModel.stopHostThen(function (ok, failure) {
            waitingDialog.close()
            if (ok) {
                logoutConfirmationDialog.close()
                // By URL, so the new page's context is the navigator's and not this page's,
                // which goes away with the page.
                navigator.replace(Qt.resolvedUrl("HostStartView.qml"))
            } else {
                snackBarHost.showError("Error: " + failure)
            }
        }, view)
    }

    // A client that leaves takes its row's delegate with it, but what the delegate held (its
    // contexts, bindings and texts) is freed only when the JS engine collects, and a dashboard
    // that mostly sits still allocates too little for the engine ever to want to: each client
    // that came and went stayed in memory. One collection a second after rows went, at most.
    Connections {
        target: HostInfoViewModel.clientList
        function onRowsRemoved() { collectAfterRemoval.start() }
    }
    Timer {
        id: collectAfterRemoval
        interval: 1000
        onTriggered: gc()
    }

    component Title: Text {
        Layout.fillWidth: true
        color: Theme.onSurface
        font.family: Theme.fontFamily
        font.pixelSize: 24
        font.weight: Font.Bold
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    component Box: Rectangle {
        Layout.fillWidth: true
        color: "#FFFFFFFF"
        radius: 10
    }

    component Gap: Item {
        Layout.fillWidth: true
    }

    // Field by field, so that a use can change the weight alone.
    component BodyText: Text {
        color: Theme.onSurface
        font.family: Theme.bodyMedium.family
        font.pixelSize: Theme.bodyMedium.pixelSize
        font.weight: Theme.bodyMedium.weight
        font.letterSpacing: Theme.bodyMedium.letterSpacing
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 0

        // Info block
        Title {
            objectName: "infoTitle"
            text: "Info"
        }
        Gap { Layout.preferredHeight: 20 }
        Box {
            objectName: "accessCodeBox"
            implicitHeight: accessCodeText.implicitHeight + 20
            // The code is what the user passes on: the keyboard reaches it to select and copy.
            border.width: accessCodeText.activeFocus ? 2 : 0
            border.color: Theme.primary
            SelectableText {
                id: accessCodeText
                objectName: "accessCodeText"
                activeFocusOnTab: true
                x: 10
                y: 10
                width: parent.width - 20
                text: "Access Code: " + HostInfoViewModel.selfPeerID
                Accessible.name: text
            }
        }
        Gap { Layout.preferredHeight: 10 }
        Box {
            objectName: "statusBox"
            implicitHeight: statusText.implicitHeight + 20
            BodyText {
                id: statusText
                objectName: "statusText"
                x: 10
                y: 10
                width: parent.width - 20
                text: "Connection Status: " + HostInfoViewModel.statusText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Gap { Layout.preferredHeight: 40 }

        // Client list block, taking the height the others leave
        Title {
            objectName: "clientListTitle"
            text: "Client List"
        }
        Gap { Layout.preferredHeight: 20 }
        Box {
            objectName: "clientHeaderBox"
            implicitHeight: headerRow.implicitHeight + 20
            RowLayout {
                id: headerRow
                x: 10
                y: 10
                width: parent.width - 20
                spacing: 10
                BodyText {
                    objectName: "clientIdHeader"
                    Layout.fillWidth: true
                    text: "Client ID"
                    font.weight: Font.Bold
                    Accessible.role: Accessible.ColumnHeader
                    Accessible.name: text
                }
                BodyText {
                    objectName: "countHeader"
                    Layout.preferredWidth: 80
                    text: "Count"
                    font.weight: Font.Bold
                    Accessible.role: Accessible.ColumnHeader
                    Accessible.name: text
                }
            }
        }
        Gap { Layout.preferredHeight: 10 }
        ListView {
            id: clientListView
            objectName: "clientListView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: HostInfoViewModel.clientList
            Accessible.role: Accessible.List
            Accessible.name: "Client List"
            ScrollBar.vertical: ScrollBar { Accessible.name: "Client List" }

            delegate: Item {
                id: row
                required property int index
                required property string clientId
                required property string countText

                objectName: "clientRow"
                width: ListView.view.width
                implicitHeight: rowLayout.implicitHeight + 20
                Accessible.role: Accessible.ListItem
                Accessible.name: "Client ID " + clientId + ", Count " + countText

                RowLayout {
                    id: rowLayout
                    x: 10
                    y: 10
                    width: parent.width - 20
                    spacing: 10
                    SelectableText {
                        objectName: "clientIdText"
                        Layout.fillWidth: true
                        text: row.clientId
                        Accessible.name: text
                    }
                    BodyText {
                        objectName: "countText"
                        Layout.preferredWidth: 80
                        text: row.countText
                        Accessible.name: text
                    }
                }
            }
        }

        Gap { Layout.preferredHeight: 20 }

        // Button row: two equal halves 20 px apart
        Item {
            Layout.fillWidth: true
            implicitHeight: Math.max(logoutButton.implicitHeight, exitButton.implicitHeight)
            FilledButton {
                id: logoutButton
                objectName: "logoutButton"
                width: (parent.width - 20) / 2
                text: "Logout"
                onClicked: view._showLogoutConfirmationDialog()
            }
            OutlinedButton {
                id: exitButton
                objectName: "exitButton"
                x: logoutButton.width + 20
                width: (parent.width - 20) / 2
                text: "Exit App"
                onClicked: view._showExitConfirmationDialog()
            }
        }
    }

    M3Dialog {
        id: logoutConfirmationDialog
        objectName: "logoutConfirmationDialog"
        title: "Confirm Logout"
        text: "Are you sure you want to logout the app?"
        dismissable: true
        actions: [
            TextButton {
                objectName: "logoutCancelButton"
                text: "Cancel"
                onClicked: logoutConfirmationDialog.close()
            },
            TextButton {
                objectName: "logoutConfirmButton"
                text: "Logout"
                onClicked: view._logout()
            }
        ]
    }

    M3Dialog {
        id: exitConfirmationDialog
        objectName: "exitConfirmationDialog"
        title: "Confirm Exit"
        text: "Are you sure you want to exit the app?"
        dismissable: true
        actions: [
            TextButton {
                objectName: "exitCancelButton"
                text: "Cancel"
                onClicked: exitConfirmationDialog.close()
            },
            TextButton {
                objectName: "exitConfirmButton"
                text: "Exit"
                onClicked: TunnelProcess.exitApp()
            }
        ]
    }

    // Over the logout confirmation, which stays open beneath it.
    ProgressDialog {
        id: waitingDialog
        objectName: "waitingDialog"
        z: logoutConfirmationDialog.z + 1
        label: "Waiting..."
    }
}
