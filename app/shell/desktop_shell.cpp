/*
 * Feeds the view model's state into a HostActivity, which the tray icon shares, and passes that
 * activity's client notices on to the notifier.
 */
#include "shell/desktop_shell.h"

#include "platform/desktop/notifier.h"
#include "screens/host_info_view_model.h"

#include <QWindow>

DesktopShell::DesktopShell(HostInfoViewModel &model, QWindow *window, std::function<void()> exitApp,
    Notify notify, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_tray(m_activity, window, std::move(exitApp))
    , m_notify(notify ? std::move(notify) : Notify(&Notifier::show))
{
    m_activity.follow(model);
    // A window that has been destroyed counts as not active, so the notice is still shown.
    connect(&m_activity, &HostActivity::clientNotice, this, [this](const QString &text) {
        // Someone who looks at the dashboard sees the change there.
        if (m_window && m_window->isActive())
            return;
        m_notify(text, m_tray.icon());
    });
}
