/*
 * Carries the local control API: it accepts TLS connections on the loopback port, turns each
 * parsed request into a ControlRequest and answers it from the HostService's state. Reads are
 * answered at once, while starts and stops become jobs that run one at a time. A start spans
 * several calls: runStart() loads the accounts and hands the password to the hash thread,
 * finishStart() takes up the digest, and applyStart() starts the host. The m_current members hold
 * that job's state in between, and m_jobRunning keeps other jobs off them until finishJob() resets
 * them.
 */
#include "control_server.h"

#include "common/console.h"
#include "common/constant_time.h"
#include "control_reply.h"
#include "control_request.h"
#include "host_service.h"
#include "password_hash.h"
#include "patient_listen.h"
#include "reply_codes.h"

namespace {

// Both parts are the client's own text, so each is cut before it reaches the console: the method
// to 16 bytes, the target to a limit of 80 by printable().
QString requestLabel(const HttpRequest &request)
{
    return QString::fromLatin1(request.method.left(16)) + u' '
        + printable(QString::fromUtf8(request.target), 80);
}

} // namespace

ControlServer::ControlServer(HostService *host, AccountStore accounts, QByteArray secret,
    const ControlIdentity &identity, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_accounts(std::move(accounts))
    , m_secret(std::move(secret))
{
    Q_ASSERT(!m_secret.isEmpty());
    m_tcpServer.setSslConfiguration(identity.serverConfiguration());
    // Many clients may connect at once; the default backlog of 50 would make some wait.
    m_tcpServer.setListenBacklogSize(256);
    // Everything is connected before listen() can be called, so no early connection goes
    // unnoticed.
    connect(&m_tcpServer, &QTcpServer::newConnection, this, &ControlServer::acceptConnections);
    PatientListen::keepAccepting(m_tcpServer);
    connect(&m_hasher, &HashWorker::derived, this, &ControlServer::finishStart);
}

bool ControlServer::listen(quint16 port, QString *error)
{
    // Bound to the loopback address only, so other machines cannot reach the port. error is
    // written only when this fails.
    if (PatientListen::listen(m_tcpServer, QHostAddress(QHostAddress::LocalHost), port))
        return true;
    if (m_tcpServer.serverError() == QAbstractSocket::AddressInUseError)
        *error = QStringLiteral("port %1 on 127.0.0.1 is in use").arg(port);
    else
        *error = QStringLiteral("cannot listen on 127.0.0.1 port %1: %2")
                     .arg(port)
                     .arg(m_tcpServer.errorString());
    return false;
}

// The port closes first so that no new client gets in, then waiting jobs are dropped without a
// reply, so that a start still in the queue does not run after the host is stopped.
void ControlServer::shutdown(const QString &reason)
{
    m_tcpServer.close();
    m_jobs.clear();
    stopHost(reason);
}

void ControlServer::acceptConnections()
{
    // One newConnection signal may stand for several sockets, so the queue is emptied until it
    // returns null.
    while (QTcpSocket *socket = m_tcpServer.nextPendingConnection()) {
        if (m_connections.size() >= kMaxConnections && !makeRoom()) {
            // Every connection is being served: the newcomer waits for none of them.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *connection = new HttpConnection(
            socket, [this](HttpConnection *c, const HttpRequest &r) { handleRequest(c, r); },
            [this](HttpConnection *c, const HttpParseError &e) { handleParseError(c, e); }, this);
        m_connections.append(connection);
        // The captured pointer is only compared with the list's entries here, not dereferenced: by
        // the time destroyed is emitted, the HttpConnection part of the object is already gone.
        connect(connection, &QObject::destroyed, this,
            [this, connection] { m_connections.removeOne(connection); });
    }
}

// Only connections that wait for a request can be given up; one being served is passed over. False
// means that none was waiting, and the caller then turns the newcomer away.
bool ControlServer::makeRoom()
{
    HttpConnection *oldest = nullptr;
    for (HttpConnection *c : std::as_const(m_connections)) {
        if (c->isWaiting() && (!oldest || c->waitingSinceMs() < oldest->waitingSinceMs()))
            oldest = c;
    }
    if (!oldest)
        return false;
    // Taken off the list before drop(), so the count falls at once whenever the object itself is
    // deleted. The destroyed handler then finds nothing left to remove.
    m_connections.removeOne(oldest);
    oldest->drop();
    return true;
}

void ControlServer::handleParseError(HttpConnection *connection, const HttpParseError &error)
{
    // The reply code is the HTTP status with a zero added, so 400 gives 4000. There is no parsed
    // request to name here, so this does not go through refuse().
    const int code = error.status * 10;
    Console::line(QStringLiteral("request refused: unreadable request: ") + QString::number(code)
        + u' ' + error.reason);
    connection->replyAndClose(error.status, ControlReply::envelope(code, error.reason));
}

void ControlServer::handleRequest(HttpConnection *connection, const HttpRequest &request)
{
    ControlRequest asked = ControlRequest::read(request, m_tcpServer.serverPort(), m_secret);
    switch (asked.kind) {
    case ControlRequest::Kind::Refused:
        return refuse(
            connection, request, asked.httpStatus, asked.code, asked.message, asked.extraHeaders);
    case ControlRequest::Kind::Status: {
        // -1 means that the host is not running; 0 means that it runs with no open connection.
        const int status = m_host->isRunning() ? m_host->openConnections() : -1;
        JsonObject data {{QStringLiteral("status"), status}};
        // The relay and rendezvous keys are left out, not sent empty, when the host is stopped or
        // has no such status to give.
        if (const auto relay = m_host->isRunning() ? m_host->relayStatus() : std::nullopt) {
            data.insert(QStringLiteral("relay"),
                JsonObject {{QStringLiteral("reachable"), relay->reachable},
                    {QStringLiteral("relayedAddress"), relay->relayedAddress},
                    {QStringLiteral("problem"), relay->problem}});
        }
        if (const auto rendezvous
            = m_host->isRunning() ? m_host->rendezvousStatus() : std::nullopt) {
            data.insert(QStringLiteral("rendezvous"),
                JsonObject {{QStringLiteral("published"), rendezvous->published},
                    {QStringLiteral("problem"), rendezvous->problem}});
        }
        return succeed(connection, QStringLiteral("ok"), data);
    }
    case ControlRequest::Kind::Self:
        if (!m_host->isRunning()) {
            // The key stays, empty, so that the client's record still reads the refusal.
            return refuse(connection, request, 200, ReplyCode::HostNotRunning,
                QStringLiteral("the host service is not running"), {},
                {{QStringLiteral("selfPeerID"), QString()}});
        }
        return succeed(
            connection, QStringLiteral("ok"), {{QStringLiteral("selfPeerID"), m_host->account()}});
    case ControlRequest::Kind::ClientInfo: {
        JsonObject clients;
        for (const auto &[id, count] : m_host->clients())
            clients.insert(id, count);
        return succeed(connection, QStringLiteral("ok"), {{QStringLiteral("clients"), clients}});
    }
    case ControlRequest::Kind::Stop:
        // The job holds the connection through a QPointer. If the client leaves before its turn
        // the job is still carried out, and only the reply is skipped.
        return enqueue({Job::Kind::Stop, connection, {}, {}, {}});
    case ControlRequest::Kind::Start:
        return enqueue({Job::Kind::Start, connection, std::move(asked.peerId),
            std::move(asked.password), std::move(asked.pairingCode)});
    }
}

void ControlServer::enqueue(Job job)
{
    m_jobs.push_back(std::move(job));
    runNextJob();
}

void ControlServer::runNextJob()
{
    // This also holds while a start waits for its digest: control is back in the event loop then,
    // and requests arriving meanwhile just join the queue.
    if (m_jobRunning || m_jobs.empty())
        return;
    m_current = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_jobRunning = true;
    if (m_current.kind == Job::Kind::Stop) {
        // A stop is finished within this call, unlike a start, and counts as a success even if
        // nothing was running.
        const bool wasRunning = stopHost(QStringLiteral("stop request"));
        if (m_current.connection) {
            succeed(m_current.connection,
                wasRunning ? QStringLiteral("host stopped")
                           : QStringLiteral("host was not running"));
        }
        return finishJob();
    }
    runStart();
}

void ControlServer::runStart()
{
    // A start for the account already running passes: its password is checked as usual, and
    // applyStart() then replaces the pairing code.
    if (m_host->isRunning() && m_host->account() != m_current.peerId) {
        return refuseJob(ReplyCode::OtherAccountRunning,
            QStringLiteral("the host service already runs as another account; stop it first"));
    }
    QString error;
    // The store is read anew for every start, so the check works on the file's present content.
    auto accounts = m_accounts.load(&error);
    if (!accounts) {
        return refuseJob(
            ReplyCode::StoreUnreadable, error + QStringLiteral("; repair or remove it"));
    }
    m_currentAccounts = std::move(*accounts);
    m_currentIndex = -1;
    // -1 after the loop means an unknown account, which this start will register. Should an id
    // occur twice, the last entry counts.
    for (qsizetype i = 0; i < m_currentAccounts.size(); ++i) {
        if (m_currentAccounts[i].peerId == m_current.peerId)
            m_currentIndex = i;
    }
    // With 64 accounts stored, those 64 can still start; only a new one is refused, before any
    // time is spent on a digest.
    if (m_currentIndex < 0 && m_currentAccounts.size() >= kMaxAccounts) {
        return refuseJob(ReplyCode::TooManyAccounts,
            QStringLiteral("%1 accounts are registered already; no new account is taken")
                .arg(kMaxAccounts));
    }
    int iterations = PasswordHash::kIterations;
    // A known account is hashed with the salt and iteration count stored with it. Using the
    // current kIterations instead would make a right password fail once that constant changes.
    if (m_currentIndex >= 0) {
        m_currentSalt = m_currentAccounts[m_currentIndex].salt;
        iterations = m_currentAccounts[m_currentIndex].iterations;
    } else {
        m_currentSalt = PasswordHash::newSalt();
    }
    // The job continues in finishStart() when the digest arrives; until then m_current and the
    // members beside it must stay untouched.
    m_hasher.derive(++m_ticket, m_current.password, m_currentSalt, iterations);
}

void ControlServer::finishStart(quint64 ticket, const QByteArray &hash)
{
    // Only the digest last asked for, for a start still in progress, may go on; a result with an
    // older ticket is dropped.
    if (!m_jobRunning || ticket != m_ticket || m_current.kind != Job::Kind::Start)
        return;
    if (m_currentIndex >= 0) {
        // Compared in constant time, so the duration does not tell how much of the digest matched.
        if (!ConstantTime::equals(hash, m_currentAccounts[m_currentIndex].hash)) {
            return refuseJob(ReplyCode::WrongPassword,
                QStringLiteral("wrong password for account %1").arg(printable(m_current.peerId)));
        }
        return applyStart(false);
    }
    // The iteration count recorded must be the one runStart() used for a new account, or the next
    // login could not reproduce this hash.
    m_currentAccounts.append({m_current.peerId, PasswordHash::kIterations, m_currentSalt, hash});
    QString error;
    // Saved before the host starts. If the start then fails the account stays registered, and the
    // next try is checked against this password.
    if (!m_accounts.save(m_currentAccounts, &error))
        return refuseJob(ReplyCode::StoreUnwritable, error);
    applyStart(true);
}

void ControlServer::applyStart(bool registered)
{
    // Asked before start(), after which a fresh start and a replaced pairing code would look
    // alike.
    const bool wasRunning = m_host->isRunning();
    QString error;
    if (!m_host->start(m_current.peerId, m_current.pairingCode, &error))
        return refuseJob(ReplyCode::TunnelUnavailable, error);
    if (wasRunning) {
        Console::line(QStringLiteral("host pairing code replaced (account %1)")
                          .arg(printable(m_current.peerId)));
    } else {
        Console::line(QStringLiteral("host started (account %1%2)")
                          .arg(printable(m_current.peerId),
                              registered ? QStringLiteral(", newly registered") : QString()));
    }
    if (m_current.connection) {
        succeed(m_current.connection,
            wasRunning ? QStringLiteral("pairing code replaced") : QStringLiteral("host started"));
    }
    finishJob();
}

void ControlServer::finishJob()
{
    // Overwriting the job lets go of its password, pairing code and connection as soon as it is
    // done.
    m_current = Job {Job::Kind::Stop, {}, {}, {}, {}};
    m_currentAccounts.clear();
    m_currentIndex = -1;
    m_currentSalt.clear();
    // Cleared before the queued call, which would otherwise return at once. A request arriving in
    // between may start the next job itself, but order holds because jobs join at the back and
    // leave at the front.
    m_jobRunning = false;
    // From the event loop, so that a long queue of stops does not nest.
    QMetaObject::invokeMethod(this, &ControlServer::runNextJob, Qt::QueuedConnection);
}

bool ControlServer::stopHost(const QString &why)
{
    // Taken before stop(), so that the console line does not depend on what the host keeps
    // afterwards.
    const QString account = m_host->account();
    if (!m_host->stop())
        return false;
    Console::line(QStringLiteral("host stopped (account %1, %2)").arg(printable(account), why));
    return true;
}

void ControlServer::succeed(HttpConnection *connection, const QString &message, JsonObject data)
{
    connection->reply(200, ControlReply::envelope(ReplyCode::Success, message, std::move(data)));
}

void ControlServer::refuse(HttpConnection *connection, const HttpRequest &request, int httpStatus,
    int code, const QString &message, const QList<QByteArray> &extraHeaders, JsonObject data)
{
    // Concatenated, not arg()-chained: the target is the peer's text and may hold "%1".
    Console::line(QStringLiteral("request refused: ") + requestLabel(request) + QStringLiteral(": ")
        + QString::number(code) + u' ' + message);
    connection->reply(
        httpStatus, ControlReply::envelope(code, message, std::move(data)), extraHeaders);
}

// Ends the current job with a refusal. Only starts get here, hence the fixed route in the console
// line. The HTTP status stays 200 and the code in the body tells the reason. finishJob() resets
// m_current, so callers return right after this.
void ControlServer::refuseJob(int code, const QString &message)
{
    Console::line(QStringLiteral("request refused: POST \"/host/start\": ") + QString::number(code)
        + u' ' + message);
    if (m_current.connection)
        m_current.connection->reply(200, ControlReply::envelope(code, message));
    finishJob();
}
