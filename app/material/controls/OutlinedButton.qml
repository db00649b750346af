import QtQuick
import QtQuick.Templates as T
import Vantorelle

// Material 3 outlined button, desktop density: transparent, a 1 px outline and a primary label.
T.Button {
    id: control

    implicitWidth: Math.max(56, implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(32, implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    horizontalPadding: 24
    verticalPadding: 0
    font: Theme.labelLarge
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    Accessible.name: text
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        textFormat: Text.PlainText
        color: control.enabled ? Theme.primary : Theme.onSurface
        opacity: control.enabled ? 1 : 0.38
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: StateLayerBackground {
        implicitWidth: 56
        implicitHeight: 32
        control: control
        containerColor: "transparent"
        borderColor: control.enabled ? Theme.outline : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.12)
        stateColor: Theme.primary
    }
}
