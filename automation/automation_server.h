#pragma once

#include <QLocalServer>
#include <QPointer>

class QQuickWindow;
class QLocalSocket;
class QQuickItem;

// Test-only driver: lets an end-to-end test find items by objectName, read their properties and
// press, type and grab through the window's real input path. Built only with
// VANTORELLE_TEST_HOOKS and started only when VANTORELLE_AUTOMATION_SOCKET names a socket.
class AutomationServer : public QObject
{
    Q_OBJECT

public:
    explicit AutomationServer(QQuickWindow *window, QObject *parent = nullptr);
    bool listen(const QString &name);

private:
    void onConnection();
    void onLine(QLocalSocket *socket);
    [[nodiscard]] QByteArray handle(const QByteArray &line);
    [[nodiscard]] QObject *find(const QString &objectName) const;

    QLocalServer m_server;
    QPointer<QQuickWindow> m_window;
};
