#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWindow;

namespace WindowSetup {

inline constexpr QSize kMinimumSize {900, 600};
inline constexpr QSize kPreferredSize {1280, 720};

// The window's size, fitted to the available area but never below the minimum.
[[nodiscard]] QSize initialSize(const QRect &available);

// The available area of the screen that holds `pointer`, else that of screen `primary`;
// a null rect when there is neither.
[[nodiscard]] QRect areaUnderPointer(
    const QList<QRect> &availableAreas, int primary, QPoint pointer);

// Geometry that centres a window of `size` in the available area of the screen that
// holds `pointer`, or of the primary screen (`primary`) when the pointer is on none.
[[nodiscard]] QRect centredGeometry(
    QSize size, const QList<QRect> &availableAreas, int primary, QPoint pointer);

// Minimum size, standard title bar, resizable, initial size and centring.
void apply(QWindow *window);

} // namespace WindowSetup
