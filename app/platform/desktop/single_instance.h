#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QPointer>
#include <QString>
#include <QWindow>

#include <memory>

// One app per user. The first launch holds a lock file in the user's runtime folder and then
// listens on a local socket of that user; a later launch finds the lock taken, asks the first
// to bring its window to the front and ends, before it has touched the backend.
class SingleInstance
{
public:
    // The folder of the lock and the socket: $XDG_RUNTIME_DIR/Vantorelle on Linux (without a
    // usable one, run/ in the app's local data folder), %LOCALAPPDATA%\Vantorelle\Vantorelle
    // on Windows. Made 0700.
    [[nodiscard]] static QString folder();
    // The local socket later launches ask: app.socket in folder() when that path fits a Unix
    // socket, else in a short folder of this user's own (RuntimeDir::shortPrivateFolder);
    // empty when there is none (later launches then only find the lock taken).
    [[nodiscard]] static QString socketName();

    SingleInstance();
    ~SingleInstance();

    // Takes the lock; false when another launch of this user holds it, which has then been asked
    // to raise its window. Without a lock to take (no folder) this launch runs on its own.
    bool claim();

    // Listens for later launches and brings window to the front when one asks.
    void serve(QWindow *window);

private:
    void raise();

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
    QPointer<QWindow> m_window;
};
