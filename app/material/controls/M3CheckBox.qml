import QtQuick
import QtQuick.Templates as T
import Vantorelle

// Material 3 two-state check box: an 18 px box in a 40 px state-layer circle. A text, if any,
// follows the box in bodyMedium.
T.CheckBox {
    id: control

    property string accessibleName: text

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)

    tristate: false
    padding: 0
    spacing: 4
    font: Theme.bodyMedium
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    Accessible.name: accessibleName

    indicator: Item {
        implicitWidth: 40
        implicitHeight: 40
        x: control.mirrored ? control.width - width - control.rightPadding : control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: control.checked ? Theme.primary : Theme.onSurface
            opacity: !control.enabled ? 0
                   : control.pressed || control.visualFocus ? 0.10
                   : control.hovered ? 0.08 : 0
        }

        // Keyboard focus: the same ring as the buttons', around the state-layer circle.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: width / 2
            color: "transparent"
            border.width: 3
            border.color: Theme.secondary
            visible: control.visualFocus
        }

        Rectangle {
            anchors.centerIn: parent
            width: 18
            height: 18
            radius: 2
            opacity: control.enabled ? 1 : 0.38
            color: control.checked ? (control.enabled ? Theme.primary : Theme.onSurface) : "transparent"
            border.width: control.checked ? 0 : 2
            border.color: control.enabled ? Theme.onSurfaceVariant : Theme.onSurface

            Canvas {
                anchors.fill: parent
                visible: control.checked
                property color strokeColor: Theme.onPrimary
                onStrokeColorChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.strokeStyle = strokeColor
                    ctx.lineWidth = 2
                    ctx.lineCap = "square"
                    ctx.lineJoin = "miter"
                    ctx.beginPath()
                    ctx.moveTo(width * 0.24, height * 0.52)
                    ctx.lineTo(width * 0.42, height * 0.70)
                    ctx.lineTo(width * 0.77, height * 0.33)
                    ctx.stroke()
                }
            }
        }
    }

    contentItem: Text {
        readonly property real indent: control.indicator && text.length > 0
                                       ? control.indicator.width + control.spacing : 0
        leftPadding: control.mirrored ? 0 : indent
        rightPadding: control.mirrored ? indent : 0
        text: control.text
        visible: text.length > 0
        font: control.font
        textFormat: Text.PlainText
        color: control.enabled ? Theme.onSurface : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
