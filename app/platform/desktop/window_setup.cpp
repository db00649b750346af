/*
 * Sizes a window and centres it on the screen under the pointer. apply() gathers the screens'
 * available areas and the pointer position, then leaves the choice of area, size and place to the
 * other functions, which compute from plain rectangles alone.
 */
#include "window_setup.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

QSize WindowSetup::initialSize(const QRect &available)
{
    // The minimum is applied last, so it wins on a small screen: 1024x500 available gives
    // 1024x500, then 1024x600.
    return kPreferredSize.boundedTo(available.size()).expandedTo(kMinimumSize);
}

QRect WindowSetup::areaUnderPointer(const QList<QRect> &areas, int primary, QPoint pointer)
{
    for (const QRect &a : areas) {
        if (a.contains(pointer))
            return a;
    }
    if (primary >= 0 && primary < areas.size())
        return areas.at(primary);
    return {};
}

QRect WindowSetup::centredGeometry(
    QSize size, const QList<QRect> &areas, int primary, QPoint pointer)
{
    const QRect area = areaUnderPointer(areas, primary, pointer);
    QRect geometry(QPoint(0, 0), size);
    if (!area.isNull())
        geometry.moveCenter(area.center());
    return geometry;
}

void WindowSetup::apply(QWindow *window)
{
    // Sizes are logical pixels; Qt converts with the screen's pixel ratio.
    window->setMinimumSize(kMinimumSize);
    window->setFlags((window->flags() & ~Qt::FramelessWindowHint) | Qt::Window | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);

    const QList<QScreen *> screens = QGuiApplication::screens();
    QList<QRect> areas;
    for (QScreen *s : screens)
        areas.append(s->availableGeometry());
    const int primary = int(screens.indexOf(QGuiApplication::primaryScreen()));
    const QPoint pointer = QCursor::pos();

    const QRect target = areaUnderPointer(areas, primary, pointer);
    // Without any area the preferred size stands in, giving 1280x720, and centredGeometry() leaves
    // the window at the origin.
    const QSize size = initialSize(target.isNull() ? QRect(QPoint(), kPreferredSize) : target);
    window->setGeometry(centredGeometry(size, areas, primary, pointer));
}
