// The real vantorelle-connect against ends a test plays: a host impostor that tests one
// candidate pairing code per connection, and other users of this machine at its listeners.
// The other user is nobody, so those cases need root; as root the test runs in a network
// namespace of its own.
#include "backend_rig.h"
#include "echo_target.h"
#include "handshake.h"
#include "mosquitto_rig.h"
#include "net_namespace.h"
#include "rendezvous/rendezvous.h"
#include "srp_exchange.h"
#include "tunnel_server.h"

#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using BackendRig::ConnectTool;

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("pair-7731");
constexpr uid_t kNobody = 65534;

// Poses as the host: each connection's challenge is made for the next candidate code, the
// client's proof is checked against it, and the answer is a clear "host busy" or a close,
// as a genuine host's answers before its challenge are. Answers wait until `holdFor` proofs
// have come in (or a second has passed), so that proofs sent at once are all seen.
class Impostor : public QTcpServer
{
public:
    enum class Answer { Busy, Close };

    Impostor(QStringList candidates, Answer answer, int holdFor = 1)
        : m_candidates(std::move(candidates))
        , m_answer(answer)
        , m_holdFor(holdFor)
    {
        m_hold.setSingleShot(true);
        connect(&m_hold, &QTimer::timeout, this, &Impostor::answerAll);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                serve(s);
        });
        listen(QHostAddress::LocalHost);
    }

    QStringList tested; // the candidates a client's proof was checked against
    int foundWith = 0; // the number of the one that matched, from 1

private:
    void serve(QTcpSocket *socket)
    {
        auto exchange = std::make_shared<std::unique_ptr<Srp::ServerExchange>>();
        auto candidate = std::make_shared<QString>();
        connect(socket, &QTcpSocket::readyRead, this, [=, this] {
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine().trimmed();
                if (!*exchange) {
                    *candidate = m_candidates.value(m_next++ % m_candidates.size());
                    *exchange = std::make_unique<Srp::ServerExchange>(
                        Srp::Verifier::create(kAccount, *candidate));
                    socket->write(Handshake::encodeChallenge(
                        {(*exchange)->salt(), (*exchange)->publicValue()}));
                    continue;
                }
                const auto proof = Handshake::parseProof(line);
                if (!proof.value)
                    return;
                tested << *candidate;
                if ((*exchange)->verify(proof.value->clientPublic, proof.value->proof)
                    == Srp::ServerExchange::Outcome::Accepted)
                    foundWith = int(tested.size());
                m_waiting << socket;
                if (m_waiting.size() >= m_holdFor)
                    answerAll();
                else if (!m_hold.isActive())
                    m_hold.start(1000);
                return; // what follows is the sealed request, which it cannot read
            }
        });
    }

    void answerAll()
    {
        m_hold.stop();
        for (QTcpSocket *s : std::exchange(m_waiting, {})) {
            if (m_answer == Answer::Busy) {
                s->write(Handshake::encodeReply({Handshake::kHostBusy,
                    QStringLiteral("The host has as many tunnels open as it can; try again "
                                   "later.")}));
                s->flush();
                s->disconnectFromHost();
            } else {
                s->abort();
            }
        }
    }

    QStringList m_candidates;
    Answer m_answer;
    int m_holdFor;
    int m_next = 0;
    QTimer m_hold;
    QList<QTcpSocket *> m_waiting;
};

// Twelve candidates; the ninth is the code.
QStringList candidates()
{
    QStringList list;
    for (int i = 0; i < 12; ++i)
        list << (i == 8 ? kCode : QStringLiteral("guess-%1").arg(i));
    return list;
}

// Runs `act` in a child process as nobody and returns its exit code (-1: it did not end).
// The child does plain system calls only.
template<typename Act>
int asNobody(Act act)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(100);
        ::_exit(act());
    }
    int status = 0;
    const bool ended
        = QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a client at fd gets for "ping": 0 the echo, 1 closed, 2 an error.
int pingOn(int fd)
{
    const timeval limit {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, "ping", 4, MSG_NOSIGNAL) != 4)
        return 2;
    char reply[4];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return 1;
        if (n < 0)
            return 2;
        got += size_t(n);
    }
    return std::memcmp(reply, "ping", 4) == 0 ? 0 : 2;
}

// Connects to 127.0.0.1:port and pings: 0 echoed, 1 closed, 2 an error, 3 no connection.
int pingTcp(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return 3;
    return pingOn(fd);
}

// Connects to the Unix socket at path: the descriptor, or -EACCES when its mode keeps this
// user out, -1 for any other failure.
int connectUnix(const QByteArray &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to {};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.constData(), size_t(path.size()) + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    return error == EACCES ? -EACCES : -1;
}

// A listening Unix socket at path (closed again when `keep` is false: a stale one).
int unixSocketAt(const QByteArray &path, bool keep)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at {};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, path.constData(), size_t(path.size()) + 1);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    if (!keep) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "ping" through the tool comes back, while this process's event loop runs.
bool echoes(QIODevice &socket)
{
    socket.write("ping");
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.size() >= 4;
        },
        20000);
    return got == "ping";
}

bool stopped(ConnectTool &tool, int ms = 20000)
{
    return QTest::qWaitFor([&] { return tool.process().state() == QProcess::NotRunning; }, ms);
}
} // namespace

class TestConnectTool : public QObject
{
    Q_OBJECT

public:
    explicit TestConnectTool(bool isolated)
        : m_isolated(isolated)
    { }

private:
    bool m_isolated;
    std::unique_ptr<EchoTarget> m_target;
    std::unique_ptr<TunnelServer> m_host;

    // A genuine host in this process, in front of an echo service.
    void startHost()
    {
        m_target = std::make_unique<EchoTarget>();
        TunnelServer::Settings s;
        s.listenAddress = QHostAddress::LocalHost;
        s.listenPort = 0;
        s.targetPort = m_target->serverPort();
        m_host = std::make_unique<TunnelServer>(s);
        m_host->setCredentials(kAccount, kCode);
        QString error;
        QVERIFY2(m_host->start(&error), qPrintable(error));
    }

    // The tool by account, finding `record` for kAccount on `broker` (published here first).
    static bool startByAccount(QProcess &tool, RendezvousPublisher &publisher,
        const MosquittoRig &broker, const RendezvousRecord &record, quint16 listenPort)
    {
        bool published = false;
        QObject::connect(&publisher, &RendezvousPublisher::published, [&] { published = true; });
        publisher.publish(kAccount, record);
        if (!QTest::qWaitFor([&] { return published; }, 10000))
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VANTORELLE_PAIRING_CODE"), kCode);
        tool.setProcessEnvironment(env);
        tool.start(BackendRig::binary(QStringLiteral("vantorelle-connect")),
            {QStringLiteral("--peer"), kAccount, QStringLiteral("--client-id"),
                QStringLiteral("laptop"), QStringLiteral("--rendezvous"), broker.url(),
                QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(listenPort)});
        return QTest::qWaitFor(
            [&] { return tool.readAllStandardOutput().contains("listening"); }, 10000);
    }

    void needNobody()
    {
        if (!m_isolated)
            QSKIP("needs root: the other user is nobody, in a network namespace of the test's own");
    }

private slots:
    void cleanup()
    {
        m_host.reset();
        m_target.reset();
    }

    // The relay's options are checked before anything connects; its secrets come from files
    // only this user can read.
    void relayOptionsAreChecked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        const QString relay = QStringLiteral("turn:192.0.2.1:3478?transport=tcp");
        const QStringList creds {QStringLiteral("--relay-user"), QStringLiteral("laptop"),
            QStringLiteral("--relay-password-file"), QStringLiteral("PRIVATE")};
        const QStringList relayed {QStringLiteral("--relayed"), QStringLiteral("192.0.2.1:50000")};
        QTest::newRow("host and relay")
            << (QStringList {"--host", "192.0.2.1:60704", "--relay", relay} + relayed + creds)
            << "give either --host, or --relay with --relayed";
        QTest::newRow("neither") << QStringList() << "give either --host, or --relay";
        QTest::newRow("a CA file for turn:")
            << (QStringList {"--relay", relay, "--relay-ca-file", "PRIVATE"} + relayed + creds)
            << "--relay-ca-file is for a turns: relay";
        QTest::newRow("a CA file without certificates")
            << (QStringList {"--relay", "turns:192.0.2.1", "--relay-ca-file", "PRIVATE"} + relayed
                   + creds)
            << "holds no PEM certificate";
        QTest::newRow("no relayed address")
            << (QStringList {"--relay", relay} + creds) << "--relayed must be";
        QTest::newRow("relayed by name")
            << (QStringList {"--relay", relay, "--relayed", "relay.example.com:50000"} + creds)
            << "--relayed must be";
        QTest::newRow("no credentials")
            << (QStringList {"--relay", relay} + relayed) << "--relay needs --relay-user";
        QTest::newRow("both kinds of credentials")
            << (QStringList {"--relay", relay, "--relay-auth-secret-file", "PRIVATE"} + relayed
                   + creds)
            << "--relay needs --relay-user";
        QTest::newRow("password file others can read")
            << (QStringList {
                    "--relay", relay, "--relay-user", "laptop", "--relay-password-file", "OPEN"}
                   + relayed)
            << "other users may read or change it";
        QTest::newRow("secret file others can read")
            << (QStringList {"--relay", relay, "--relay-auth-secret-file", "OPEN"} + relayed)
            << "other users may read or change it";
    }
    void relayOptionsAreChecked()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString secret = QStringLiteral("relay-secret-value-93");
        for (const auto &[name, mode] :
            {std::pair {QStringLiteral("PRIVATE"), QFile::ReadOwner | QFile::WriteOwner},
                std::pair {QStringLiteral("OPEN"),
                    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther}}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(secret.toUtf8());
            f.close();
            QVERIFY(f.setPermissions(mode));
            arguments.replaceInStrings(
                QRegularExpression(QStringLiteral("^%1$").arg(name)), f.fileName());
        }
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VANTORELLE_PAIRING_CODE"), kCode);
        tool.setProcessEnvironment(env);
        tool.start(BackendRig::binary(QStringLiteral("vantorelle-connect")),
            QStringList {"--peer", kAccount, "--client-id", "laptop", "--listen", "127.0.0.1:15999"}
                + arguments);
        QVERIFY(tool.waitForFinished(10000));
        const QByteArray said = tool.readAllStandardError() + tool.readAllStandardOutput();
        QCOMPARE(tool.exitCode(), 2);
        QVERIFY2(said.contains(says.toUtf8()), said.constData());
        QVERIFY(!said.contains(secret.toUtf8()));
    }

    // One candidate per connection, answered with a clear "busy" (which a genuine host sends
    // only before its challenge) or a close: the tool stops at the first. Also when the local
    // client gives up before the answer (here it comes after a second).
    void impostorTestsOneCandidateOnly_data()
    {
        QTest::addColumn<Impostor::Answer>("answer");
        QTest::addColumn<bool>("localLeaves");
        QTest::newRow("busy after the proof") << Impostor::Answer::Busy << false;
        QTest::newRow("closed after the proof") << Impostor::Answer::Close << false;
        QTest::newRow("local client leaves first") << Impostor::Answer::Busy << true;
    }
    void impostorTestsOneCandidateOnly()
    {
        QFETCH(Impostor::Answer, answer);
        QFETCH(bool, localLeaves);
        Impostor impostor(candidates(), answer, localLeaves ? 2 : 1);
        ConnectTool tool(impostor.serverPort(), kAccount, QStringLiteral("laptop"), kCode);
        QVERIFY(tool.ready());
        for (int i = 0; i < 12 && tool.process().state() == QProcess::Running; ++i) {
            QTcpSocket local;
            local.connectToHost(QHostAddress::LocalHost, tool.port());
            local.write("select 1");
            if (localLeaves) {
                QVERIFY(QTest::qWaitFor([&] { return impostor.tested.size() > i; }, 20000));
                local.disconnectFromHost();
                // The answer still counts: it comes a second later.
                (void)QTest::qWaitFor(
                    [&] { return tool.process().state() == QProcess::NotRunning; }, 5000);
            }
            QVERIFY(QTest::qWaitFor(
                [&] { return local.state() == QAbstractSocket::UnconnectedState; }, 20000));
        }
        QVERIFY2(impostor.foundWith == 0,
            qPrintable(QStringLiteral("the impostor found the code with candidate %1 of %2")
                           .arg(impostor.foundWith)
                           .arg(impostor.tested.size())));
        QCOMPARE(impostor.tested.size(), 1);
        QVERIFY(stopped(tool));
        QCOMPARE(tool.process().exitCode(), 3);
        QVERIFY2(
            tool.said().contains("the other end could not prove that it knows the pairing code"),
            tool.said().constData());
    }

    // Local connections that come at once send their proofs one after the other, each once
    // the one before has been answered with the host's proof: the impostor, which answers
    // none, sees one.
    void proofsOfTunnelsOpenedAtOnceGoOneAtATime()
    {
        constexpr int kAtOnce = 6;
        Impostor impostor(candidates(), Impostor::Answer::Busy, kAtOnce);
        ConnectTool tool(impostor.serverPort(), kAccount, QStringLiteral("laptop"), kCode);
        QVERIFY(tool.ready());
        std::vector<std::unique_ptr<QTcpSocket>> locals;
        for (int i = 0; i < kAtOnce; ++i) {
            locals.push_back(std::make_unique<QTcpSocket>());
            locals.back()->connectToHost(QHostAddress::LocalHost, tool.port());
        }
        QVERIFY(stopped(tool));
        QCOMPARE(impostor.tested.size(), 1);
        QCOMPARE(tool.process().exitCode(), 3);

        // With the genuine host they all open.
        startHost();
        ConnectTool genuine(m_host->port(), kAccount, QStringLiteral("laptop"), kCode);
        QVERIFY(genuine.ready());
        std::vector<std::unique_ptr<QTcpSocket>> tunnels;
        for (int i = 0; i < kAtOnce; ++i) {
            tunnels.push_back(std::make_unique<QTcpSocket>());
            tunnels.back()->connectToHost(QHostAddress::LocalHost, genuine.port());
            tunnels.back()->write("ping");
        }
        for (auto &t : tunnels) {
            QVERIFY(QTest::qWaitFor([&] { return t->bytesAvailable() >= 4; }, 20000));
            QCOMPARE(t->readAll(), QByteArray("ping"));
        }
        QCOMPARE(m_host->openTunnels(), kAtOnce);
    }

    // Paths raced for one tunnel share the proof turns and one tunnel sends one proof: two
    // impostors as the record's two addresses see one proof between them, however many
    // tunnels open at once; the genuine host at two addresses opens every tunnel, as the
    // losing paths are closed before they ever send theirs.
    void racedPathsSendOneProof()
    {
        if (!MosquittoRig::available())
            QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
        MosquittoRig broker;
        QVERIFY2(broker.start({}), qPrintable(broker.error()));
        RendezvousSettings settings;
        settings.brokerUrl = broker.url();
        constexpr int kAtOnce = 4;
        {
            Impostor first(candidates(), Impostor::Answer::Busy, 2);
            Impostor second(candidates(), Impostor::Answer::Busy, 2);
            RendezvousPublisher publisher(settings);
            RendezvousRecord record;
            record.direct = {{QHostAddress::LocalHost, first.serverPort()},
                {QHostAddress::LocalHost, second.serverPort()}};
            QProcess tool;
            const quint16 port = BackendRig::unusedPort();
            QVERIFY2(startByAccount(tool, publisher, broker, record, port),
                tool.readAllStandardError().constData());
            std::vector<std::unique_ptr<QTcpSocket>> locals;
            for (int i = 0; i < kAtOnce; ++i) {
                locals.push_back(std::make_unique<QTcpSocket>());
                locals.back()->connectToHost(QHostAddress::LocalHost, port);
            }
            // The impostors answer from this event loop: wait in it.
            QVERIFY(QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 30000));
            QCOMPARE(tool.exitCode(), 3);
            QCOMPARE(first.tested.size() + second.tested.size(), 1);
        }
        m_target = std::make_unique<EchoTarget>();
        TunnelServer::Settings s;
        s.listenAddress = QHostAddress::AnyIPv4;
        s.listenPort = 0;
        s.targetPort = m_target->serverPort();
        m_host = std::make_unique<TunnelServer>(s);
        m_host->setCredentials(kAccount, kCode);
        QString error;
        QVERIFY2(m_host->start(&error), qPrintable(error));
        RendezvousPublisher publisher(settings);
        RendezvousRecord record;
        record.direct = {{QHostAddress::LocalHost, m_host->port()},
            {QHostAddress(QStringLiteral("127.0.0.2")), m_host->port()}};
        QProcess tool;
        const quint16 port = BackendRig::unusedPort();
        QVERIFY2(startByAccount(tool, publisher, broker, record, port),
            tool.readAllStandardError().constData());
        std::vector<std::unique_ptr<QTcpSocket>> tunnels;
        for (int i = 0; i < kAtOnce; ++i) {
            tunnels.push_back(std::make_unique<QTcpSocket>());
            tunnels.back()->connectToHost(QHostAddress::LocalHost, port);
            tunnels.back()->write("ping");
        }
        for (auto &t : tunnels) {
            QVERIFY2(QTest::qWaitFor([&] { return t->bytesAvailable() >= 4; }, 20000),
                tool.readAllStandardError().constData());
            QCOMPARE(t->readAll(), QByteArray("ping"));
        }
        QCOMPARE(m_host->openTunnels(), kAtOnce);
        QCOMPARE(tool.state(), QProcess::Running);
        tool.kill();
        tool.waitForFinished();
    }

    // Another user of this machine at the tool's 127.0.0.1 listener gets nothing, and the host
    // hears nothing of it; the user's own connection still works.
    void otherUserAtTheTcpListenerIsRefused()
    {
        needNobody();
        startHost();
        ConnectTool tool(m_host->port(), kAccount, QStringLiteral("laptop"), kCode);
        QVERIFY(tool.ready());
        QStringList hostLog;
        connect(m_host.get(), &TunnelServer::log, this, [&](const QString &l) { hostLog << l; });
        const quint16 port = tool.port();
        QCOMPARE(asNobody([port] { return pingTcp(port); }), 1);
        QTRY_VERIFY(tool.said().contains("refused a local connection"));
        QVERIFY2(tool.said().contains("it belongs to uid 65534, not to this user"),
            tool.said().constData());
        QCOMPARE(m_host->openTunnels(), 0);
        QCOMPARE(m_host->pendingHandshakes(), 0);
        QTcpSocket own;
        own.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(echoes(own));
        QCOMPARE(m_host->openTunnels(), 1);
        QCOMPARE(tool.process().state(), QProcess::Running);
    }

    // --listen unix:PATH: a socket only this user can open, in a folder of this user that
    // others cannot write to; what is at PATH already is replaced only when it is this user's
    // stale socket.
    void unixListener_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<int>("exitCode"); // -1: it listens
        QTest::addColumn<QString>("says");
        QTest::newRow("fresh") << "fresh" << -1 << "";
        QTest::newRow("stale socket of ours") << "stale" << -1 << "";
        QTest::newRow("socket in use") << "live" << 1 << "is in use";
        QTest::newRow("a file of ours") << "file" << 1 << "exists and is not a socket of this user";
        QTest::newRow("socket of nobody")
            << "nobody's" << 1 << "exists and is not a socket of this user";
        QTest::newRow("folder others can write to")
            << "open folder" << 1 << "must belong to this user and be closed to the writes";
    }
    void unixListener()
    {
        QFETCH(QString, setUp);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        needNobody();
        startHost();
        // Under /tmp, so that nobody can reach the folder and only the socket's mode counts.
        QTemporaryDir dir(QStringLiteral("/tmp/vantorelle-unix-XXXXXX"));
        QVERIFY(dir.isValid());
        ::chmod(QFile::encodeName(dir.path()).constData(), setUp == "open folder" ? 0777 : 0755);
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral(".s.PGSQL.15432")));
        int live = -1;
        if (setUp == "stale" || setUp == "nobody's")
            unixSocketAt(path, false);
        if (setUp == "nobody's")
            QCOMPARE(::chown(path.constData(), kNobody, kNobody), 0);
        if (setUp == "live")
            live = unixSocketAt(path, true);
        if (setUp == "file") {
            QFile f(QString::fromLocal8Bit(path));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("mine");
        }
        struct stat before;
        const bool existed = ::lstat(path.constData(), &before) == 0;

        ConnectTool tool(m_host->port(), kAccount, QStringLiteral("laptop"), kCode,
            QStringLiteral("unix:") + QString::fromLocal8Bit(path));
        if (exitCode >= 0) {
            QVERIFY(stopped(tool));
            QCOMPARE(tool.process().exitCode(), exitCode);
            QVERIFY2(tool.said().contains(says.toUtf8()), tool.said().constData());
            struct stat after;
            const bool exists = ::lstat(path.constData(), &after) == 0;
            QCOMPARE(exists, existed);
            if (existed)
                QCOMPARE(after.st_ino, before.st_ino); // left as it was
            if (live >= 0)
                ::close(live);
            return;
        }
        QVERIFY2(tool.ready(), tool.output().constData());
        struct stat st;
        QCOMPARE(::lstat(path.constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QCOMPARE(st.st_uid, ::geteuid());
        {
            // The host runs in this process: the user's own client waits in its event loop.
            QLocalSocket own;
            own.connectToServer(QString::fromLocal8Bit(path));
            QVERIFY(echoes(own));
            QCOMPARE(m_host->openTunnels(), 1);
        }
        QTRY_COMPARE(m_host->openTunnels(), 0);
        QCOMPARE(asNobody([&path] { return connectUnix(path) == -EACCES ? 0 : 1; }), 0);
        // The folder lets nobody through: a socket open to all in it is reached.
        const QByteArray open = QFile::encodeName(dir.filePath(QStringLiteral("open")));
        const int control = unixSocketAt(open, true);
        ::chmod(open.constData(), 0666);
        QCOMPARE(asNobody([&open] { return connectUnix(open) >= 0 ? 0 : 1; }), 0);
        ::close(control);
        QCOMPARE(m_host->openTunnels(), 0);
        tool.process().terminate();
        QVERIFY(stopped(tool));
    }
};

int main(int argc, char *argv[])
{
    // As root: a network namespace of its own, so that nobody's connections meet this test's
    // listeners only.
    std::unique_ptr<NetNamespace> ns;
    if (::geteuid() == 0)
        ns = std::make_unique<NetNamespace>();
    QCoreApplication app(argc, argv);
    TestConnectTool test(ns && ns->isReady());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_connect_tool.moc"
