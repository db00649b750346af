import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Vantorelle

// Material 3 basic dialog, modal and centred in the window: title, supporting text and the
// actions (children of the dialog, usually TextButtons) end-aligned at the bottom. A dismissable
// dialog closes (rejected) on Escape and on a press outside; otherwise only the code closes it.
T.Dialog {
    id: dialog

    property string text
    property bool dismissable: true
    default property list<QtObject> actions

    parent: T.Overlay.overlay
    anchors.centerIn: parent

    readonly property real maximumWidth: parent ? Math.min(560, parent.width - 48) : 560

    width: Math.min(maximumWidth, Math.max(280, implicitWidth))
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    modal: true
    focus: true
    closePolicy: dismissable ? T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
                             : T.Popup.NoAutoClose
    padding: 24
    font: Theme.bodyMedium

    background: Rectangle {
        radius: 28
        color: Theme.surfaceContainerHigh
    }

    contentItem: ColumnLayout {
        spacing: 0

        Text {
            id: titleLabel
            Layout.fillWidth: true
            visible: text.length > 0
            text: dialog.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.headlineSmall
            lineHeight: Theme.headlineSmallLineHeight
            lineHeightMode: Text.FixedHeight
            color: Theme.onSurface
        }

        Text {
            id: supportingText
            Layout.fillWidth: true
            Layout.topMargin: titleLabel.visible ? 16 : 0
            visible: text.length > 0
            text: dialog.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            lineHeight: Theme.bodyMediumLineHeight
            lineHeightMode: Text.FixedHeight
            color: Theme.onSurfaceVariant
        }

        RowLayout {
            id: actionRow
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: titleLabel.visible || supportingText.visible ? 24 : 0
            visible: children.length > 0
            spacing: 8
        }
    }

    // The control that had the keyboard focus before the dialog opened gets it back when the
    // dialog closes, so the keyboard user goes on where they were.
    property Item focusBeforeOpening: null

    onAboutToShow: focusBeforeOpening = parent && parent.Window.window
                   ? parent.Window.window.activeFocusItem : null
    onClosed: {
        const previous = focusBeforeOpening
        focusBeforeOpening = null
        if (previous && previous.visible && previous.enabled)
            previous.forceActiveFocus(Qt.PopupFocusReason)
    }

    function placeActions() {
        for (let i = 0; i < actions.length; ++i) {
            if (actions[i] instanceof Item)
                actions[i].parent = actionRow
        }
    }

    onActionsChanged: placeActions()
    Component.onCompleted: placeActions()

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.54)
    }
}
