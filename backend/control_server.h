#pragma once

#include "account_store.h"
#include "common/control_identity.h"
#include "common/json.h"
#include "common/tls_server.h"
#include "hash_worker.h"
#include "http_connection.h"

#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <deque>

class HostService;

// The control API on 127.0.0.1: GET /host/status, /host/self, /host/clientInfo and
// POST /host/start, /host/stop. Every reply is {"code", "message", "data"}; reply codes are
// listed in README.md. Starts and stops are carried out one after another, in arrival order.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 60703;
    // Past this many connections the one waiting longest (idle, or with its request
    // incomplete) is closed to make room, so that the user's own app always gets through.
    static constexpr qsizetype kMaxConnections = 64;
    // Past this many registered accounts a new one is refused.
    static constexpr qsizetype kMaxAccounts = 64;

    // secret: what every request must carry as "Authorization: Bearer <secret>"; identity:
    // what every connection's TLS handshake proves the server to be.
    ControlServer(HostService *host, AccountStore accounts, QByteArray secret,
        const ControlIdentity &identity, QObject *parent = nullptr);

    // Listens on 127.0.0.1:port only. On failure error holds one line for a person.
    bool listen(quint16 port, QString *error);
    [[nodiscard]] quint16 port() const { return m_tcpServer.serverPort(); }

    // Stops the host service for the reason given (a signal's name), as on exit.
    void shutdown(const QString &reason);

private:
    struct Job
    {
        enum class Kind { Start, Stop } kind;
        QPointer<HttpConnection> connection;
        QString peerId;
        QString password;
        QString pairingCode;
    };

    void acceptConnections();
    bool makeRoom();
    void handleRequest(HttpConnection *connection, const HttpRequest &request);
    void handleParseError(HttpConnection *connection, const HttpParseError &error);
    void handleStart(HttpConnection *connection, const HttpRequest &request);

    void enqueue(Job job);
    void runNextJob();
    void runStart();
    void finishStart(quint64 ticket, const QByteArray &hash);
    void finishJob();
    void applyStart(bool registered);
    bool stopHost(const QString &why);

    // Replies with a success or a refusal, and says why on the console when refusing.
    void succeed(HttpConnection *connection, const QString &message, JsonObject data = {});
    void refuse(HttpConnection *connection, const HttpRequest &request, int httpStatus, int code,
        const QString &message, const QList<QByteArray> &extraHeaders = {}, JsonObject data = {});
    void refuseJob(int code, const QString &message);

    HostService *m_host;
    AccountStore m_accounts;
    TlsServer m_tcpServer;
    HashWorker m_hasher;
    QByteArray m_secret;
    QList<HttpConnection *> m_connections;

    std::deque<Job> m_jobs;
    bool m_jobRunning = false;
    Job m_current {Job::Kind::Stop, {}, {}, {}, {}};
    quint64 m_ticket = 0;
    // The start being checked: the store as read and the account's entry, if any.
    QList<AccountRecord> m_currentAccounts;
    qsizetype m_currentIndex = -1;
    QByteArray m_currentSalt;
};
