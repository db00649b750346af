import QtQuick
import QtQuick.Templates as T
import Vantorelle

// Material 3 single-line text field with an underline, desktop density. The hint shows while the
// field is empty; an obscured field shows one "•" per character.
T.TextField {
    id: control

    property string hint
    property bool obscured: false
    // What a screen reader calls the field, an obscured one too (see password_field_accessible).
    property string accessibleName: hint

    implicitWidth: implicitBackgroundWidth + leftInset + rightInset
                   || Math.max(contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    implicitHeight: 48

    topPadding: 8
    bottomPadding: 8
    leftPadding: 0
    rightPadding: 0

    font: Theme.bodyLarge
    color: Theme.onSurface
    selectionColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.38)
    selectedTextColor: Theme.onSurface
    placeholderText: hint
    placeholderTextColor: Theme.onSurfaceVariant
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true
    hoverEnabled: true

    echoMode: obscured ? TextInput.Password : TextInput.Normal
    passwordCharacter: "\u2022"
    passwordMaskDelay: 0
    inputMethodHints: obscured ? (Qt.ImhNoPredictiveText | Qt.ImhSensitiveData | Qt.ImhHiddenText
                                  | Qt.ImhNoAutoUppercase)
                               : Qt.ImhNone

    Accessible.name: accessibleName
    Accessible.passwordEdit: obscured

    cursorDelegate: Rectangle {
        id: cursor

        property bool blinkOn: true

        width: 2
        color: Theme.primary
        visible: control.activeFocus && !control.readOnly
                 && control.selectionStart === control.selectionEnd && blinkOn

        Timer {
            id: blink
            interval: Qt.styleHints.cursorFlashTime / 2
            running: control.activeFocus && interval > 0
            repeat: true
            onTriggered: cursor.blinkOn = !cursor.blinkOn
            onRunningChanged: cursor.blinkOn = true
        }

        Connections {
            target: control
            function onCursorPositionChanged() {
                cursor.blinkOn = true
                blink.restart()
            }
        }
    }

    Text {
        id: placeholder
        x: control.leftPadding
        y: control.topPadding
        width: control.width - (control.leftPadding + control.rightPadding)
        height: control.height - (control.topPadding + control.bottomPadding)
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        textFormat: Text.PlainText
        verticalAlignment: control.verticalAlignment
        horizontalAlignment: control.horizontalAlignment
        elide: Text.ElideRight
        renderType: control.renderType
        visible: !control.length && !control.preeditText
    }

    background: Item {
        implicitWidth: 280
        implicitHeight: 48

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: control.activeFocus ? 2 : 1
            color: control.activeFocus ? Theme.primary
                 : control.hovered ? Theme.onSurface : Theme.onSurfaceVariant
        }
    }
}
