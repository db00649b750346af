/*
 * Mirrors the host's state into a tray icon with a context menu. The constructor builds both once,
 * takes the current summary from HostActivity and then follows its two signals: a new summary runs
 * through showState, a new relay line goes straight to showToolTip. Without a tray the constructor
 * returns before it connects anything, so neither method runs while the icon and the menu entries
 * are null.
 */
#include "shell/tray_status.h"

#include "shell/host_activity.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QWindow>

namespace {

// The running state is read back from the summary's text, so this has to stay the start of what
// HostActivity says for a running host: "Host running: 3 connections" matches, "Host stopped" does
// not.
const QString kRunningPrefix = QStringLiteral("Host running");

// The app's icon (a V on a rounded square, as the desktop file's), drawn for the tray's sizes:
// light blue with the orange dot while the host runs, grey without it while it is stopped.
QIcon stateIcon(bool running)
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The shapes are laid out on a 256-unit square; at size 16 the scale is 0.0625, which
        // makes the 240-unit body 15 pixels wide.
        p.scale(size / 256.0, size / 256.0);
        p.setPen(Qt::NoPen);
        p.setBrush(running ? QColor(0x03, 0xA9, 0xF4) : QColor(0x8A, 0x90, 0x96));
        p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
        QPainterPath v;
        v.moveTo(64, 76);
        v.lineTo(128, 188);
        v.lineTo(192, 76);
        QPen stroke(Qt::white, 26, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.strokePath(v, stroke);
        if (running) {
            p.setBrush(QColor(0xFF, 0x98, 0x00));
            p.drawEllipse(QPointF(192, 188), 18, 18);
        }
        // The painter has to let go of the pixmap before the icon takes it.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

TrayStatus::TrayStatus(
    HostActivity &activity, QWindow *window, std::function<void()> exitApp, QObject *parent)
    : QObject(parent)
    , m_activity(activity)
    , m_window(window)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_menu = std::make_unique<QMenu>();
    m_stateAction = m_menu->addAction(activity.summary());
    m_stateAction->setEnabled(false);
    m_menu->addSeparator();
    m_showAction = m_menu->addAction(QStringLiteral("Show Vantorelle"));
    m_exitAction = m_menu->addAction(QStringLiteral("Exit App"));
    connect(m_showAction, &QAction::triggered, this, [this] { bringToFront(m_window); });
    connect(m_exitAction, &QAction::triggered, this, [exit = std::move(exitApp)] { exit(); });

    m_icon = std::make_unique<QSystemTrayIcon>();
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon.get(), &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                bringToFront(m_window);
        });
    // Set before showState runs, which redraws the icon only when the state differs from
    // m_running; the first icon is thus drawn once.
    m_running = activity.summary().startsWith(kRunningPrefix);
    m_icon->setIcon(stateIcon(m_running));
    showState(activity.summary());
    connect(&activity, &HostActivity::summaryChanged, this, &TrayStatus::showState);
    connect(&activity, &HostActivity::relayLineChanged, this, &TrayStatus::showToolTip);
    m_icon->show();
}

TrayStatus::~TrayStatus()
{
    // The icon refers to the menu.
    m_icon.reset();
    m_menu.reset();
}

void TrayStatus::bringToFront(QWindow *window)
{
    // The tray passes a QPointer, which is null once the window is destroyed; a late click then
    // does nothing.
    if (!window)
        return;
    // Clears the minimized flag alone, so a window that was also maximized comes back maximized.
    if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

void TrayStatus::showToolTip()
{
    // Both parts are read from m_activity, not from a signal's argument, so either signal gives
    // the complete tooltip. This needs HostActivity to store a new value before it emits.
    const QString relay = m_activity.relayLine();
    m_icon->setToolTip(
        relay.isEmpty() ? m_activity.summary() : m_activity.summary() + QLatin1Char('\n') + relay);
}

void TrayStatus::showState(const QString &summary)
{
    showToolTip();
    m_stateAction->setText(summary);
    const bool running = summary.startsWith(kRunningPrefix);
    // A change from 3 to 4 connections alters the text only; the six pixmaps are redrawn just when
    // the host starts or stops.
    if (running != m_running) {
        m_running = running;
        m_icon->setIcon(stateIcon(running));
    }
}
