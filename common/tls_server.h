#pragma once

#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>

// A TCP server whose connections speak TLS. Each one is handed out as a QSslSocket at once,
// its handshake under way, so that the server's own limits and deadlines cover handshakes that
// never finish as they cover requests that never come.
class TlsServer : public QTcpServer
{
public:
    explicit TlsServer(QObject *parent = nullptr)
        : QTcpServer(parent)
    { }

    void setSslConfiguration(const QSslConfiguration &configuration)
    {
        m_configuration = [configuration] { return configuration; };
    }
    // Asked again for every connection.
    void setSslConfigurationSource(std::function<QSslConfiguration()> source)
    {
        m_configuration = std::move(source);
    }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::function<QSslConfiguration()> m_configuration;
};
