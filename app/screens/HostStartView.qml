import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorelle

// The page on which the user starts the host service. It keeps no state of its own: the
// fields and the box show the view model's values. Typing alone stores nothing; every action
// first copies the typed texts into the view model.
Page {
    id: page
    objectName: "hostStartView"

    padding: 0
    background: Rectangle { color: Theme.surface }

    function _copyFieldsIntoViewModel() {
        HostStartViewModel.peerID = accountField.text
        HostStartViewModel.password = passwordField.text
        HostStartViewModel.authorization = pairingCodeField.text
    }

    function _onRememberToggled(state) {
        if (state === undefined || state === null)
            return
        _copyFieldsIntoViewModel()
        HostStartViewModel.rememberMe = state
    }

    function _onStartPressed() {
        _copyFieldsIntoViewModel()
        HostStartViewModel.rememberMe = rememberBox.checked
        _doConnect()
    }

    function _doConnect() {
        const model = HostStartViewModel
        progressDialog.open()
        // Looked up before the wait and used after it, whatever happens to this page meanwhile.
        const navigator = page.StackView.view
        const window = page.ApplicationWindow.window
        const snackBarHost = window ? window.snackBarHost : null
        const dialog = progressDialog
        model.startHostFromUi(function (ok, failureText) {
            dialog.close()
            if (ok) {
                if (navigator)
                    navigator.replace(Qt.resolvedUrl("HostInfoPage.qml"))
            } else if (snackBarHost) {
                snackBarHost.showError("Error: " + failureText)
            }
        }, page)
    }

    // The first field still to fill takes the keyboard, or "Start" when all are filled.
    function focusFirstEmptyField() {
        const fields = [accountField, passwordField, pairingCodeField]
        for (let i = 0; i < fields.length; ++i) {
            if (fields[i].text.length === 0) {
                fields[i].forceActiveFocus(Qt.OtherFocusReason)
                return
            }
        }
        startButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    // An initial item becomes active at once; a replacing one passes activating first.
    StackView.onActivated: focusFirstEmptyField()

    ColumnLayout {
        id: column
        objectName: "hostStartColumn"
        x: 20
        y: 20
        width: page.width - 40
        spacing: 0

        Item { Layout.preferredHeight: 60 }

        Text {
            objectName: "hostStartTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "Start Your Vantorelle Service"
            font: Theme.headlineLarge
            lineHeight: Theme.headlineLargeLineHeight
            lineHeightMode: Text.FixedHeight
            textFormat: Text.PlainText
            color: Theme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Item { Layout.preferredHeight: 60 }

        UnderlineTextField {
            id: accountField
            objectName: "accountField"
            // Enter in any field presses "Start".
            onAccepted: page._onStartPressed()
            Layout.fillWidth: true
            hint: "Please enter your Vantorelle Account"
            text: HostStartViewModel.peerID
            Accessible.name: hint
        }

        Item { Layout.preferredHeight: 10 }

        UnderlineTextField {
            id: passwordField
            objectName: "passwordField"
            onAccepted: page._onStartPressed()
            Layout.fillWidth: true
            hint: "Please enter your Vantorelle Password"
            text: HostStartViewModel.password
            obscured: true
            passwordCharacter: "\u2022"
            Accessible.name: hint
        }

        Item { Layout.preferredHeight: 10 }

        UnderlineTextField {
            id: pairingCodeField
            objectName: "pairingCodeField"
            onAccepted: page._onStartPressed()
            Layout.fillWidth: true
            hint: "Please enter your Pairing Code"
            text: HostStartViewModel.authorization
            Accessible.name: hint
        }

        Item { Layout.preferredHeight: 10 }

        RowLayout {
            objectName: "rememberRow"
            Layout.fillWidth: true
            spacing: 0

            M3CheckBox {
                id: rememberBox
                objectName: "rememberBox"
                checked: HostStartViewModel.rememberMe
                Accessible.name: "Remember me"
                onToggled: page._onRememberToggled(checked)
            }

            // Only the box reacts; the label is plain text.
            Text {
                objectName: "rememberLabel"
                text: "Remember me"
                textFormat: Text.PlainText
                font: Theme.bodyMedium
                color: Theme.onSurface
                Accessible.ignored: true
            }

            Item { Layout.fillWidth: true }
        }

        Item { Layout.preferredHeight: 20 }

        RowLayout {
            objectName: "buttonRow"
            Layout.fillWidth: true
            spacing: 0

            FilledButton {
                id: startButton
                objectName: "startButton"
                Layout.fillWidth: true
                text: "Start"
                Accessible.name: text
                onClicked: page._onStartPressed()
            }
        }
    }

    ProgressDialog {
        id: progressDialog
        objectName: "startingDialog"
        label: "Starting..."
    }
}
