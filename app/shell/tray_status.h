#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class HostActivity;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWindow;

// The app's icon in the desktop's tray, where there is one: its tooltip and menu tell the host
// state (the tooltip also whether clients reach the host through its relay), "Show Vantorelle"
// brings the window to the front and "Exit App" ends the app as the dashboard's exit does.
// Without a tray it makes nothing and says nothing.
class TrayStatus : public QObject
{
    Q_OBJECT

public:
    TrayStatus(HostActivity &activity, QWindow *window, std::function<void()> exitApp,
        QObject *parent = nullptr);
    ~TrayStatus() override;

    // The icon, or none when the desktop has no tray.
    [[nodiscard]] QSystemTrayIcon *icon() const { return m_icon.get(); }
    [[nodiscard]] QMenu *menu() const { return m_menu.get(); }
    [[nodiscard]] QAction *stateAction() const { return m_stateAction; }
    [[nodiscard]] QAction *showAction() const { return m_showAction; }
    [[nodiscard]] QAction *exitAction() const { return m_exitAction; }

    // Raises the window above the others and gives it the keyboard.
    static void bringToFront(QWindow *window);

private:
    void showState(const QString &summary);
    void showToolTip();

    HostActivity &m_activity;

    QPointer<QWindow> m_window;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QAction *m_stateAction = nullptr;
    QAction *m_showAction = nullptr;
    QAction *m_exitAction = nullptr;
    bool m_running = false;
};
