import QtQuick
import Vantorelle

// Material 3 indeterminate circular progress: a primary arc without a track whose sweep grows
// and shrinks (one cycle about 1.3 s) while the whole turns.
Item {
    id: spinner

    property color color: Theme.primary
    property real strokeWidth: 4
    property bool running: visible
    // 0..1 over four grow-and-shrink cycles; the turn is chosen so the loop closes seamlessly.
    property real phase: 0

    implicitWidth: 36
    implicitHeight: 36

    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTr("Loading")

    NumberAnimation on phase {
        from: 0
        to: 1
        duration: 4 * 1333
        loops: Animation.Infinite
        running: spinner.running
    }

    onPhaseChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()

    Canvas {
        id: canvas
        anchors.fill: parent

        function ease(x) {
            return 0.5 - 0.5 * Math.cos(Math.PI * x)
        }

        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const cycles = spinner.phase * 4
            const cycle = Math.floor(cycles)
            const p = cycles - cycle
            // The head runs ahead in the first half of a cycle, the tail catches up in the second.
            const head = p < 0.5 ? 10 + 260 * ease(p * 2) : 270
            const tail = p < 0.5 ? 0 : 260 * ease((p - 0.5) * 2)
            const base = cycle * 260 + spinner.phase * 1120 - 90
            const radius = (Math.min(width, height) - spinner.strokeWidth) / 2
            ctx.strokeStyle = spinner.color
            ctx.lineWidth = spinner.strokeWidth
            ctx.lineCap = "butt"
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, radius, (base + tail) * Math.PI / 180,
                    (base + head) * Math.PI / 180, false)
            ctx.stroke()
        }
    }
}
