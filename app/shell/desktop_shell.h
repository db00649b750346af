#pragma once

#include "shell/host_activity.h"
#include "shell/tray_status.h"

#include <QObject>
#include <QPointer>
#include <functional>

class HostInfoViewModel;
class QWindow;

// The app beside its window: the tray icon and the notices of clients that join or leave,
// shown while the window is not the active one.
class DesktopShell : public QObject
{
    Q_OBJECT

public:
    using Notify = std::function<void(const QString &text, QSystemTrayIcon *tray)>;

    // notify shows one notice; the desktop's notifier unless a test hands another.
    DesktopShell(HostInfoViewModel &model, QWindow *window, std::function<void()> exitApp,
        Notify notify = {}, QObject *parent = nullptr);

    [[nodiscard]] HostActivity &activity() { return m_activity; }
    [[nodiscard]] TrayStatus &tray() { return m_tray; }

private:
    QPointer<QWindow> m_window;
    HostActivity m_activity;
    TrayStatus m_tray;
    Notify m_notify;
};
