#pragma once

// The real programs of this build for tests: VantorelleBackend.exe in a child process with a
// data folder of its own (and its tunnel.ini), the real vantorelle-connect, raw HTTP exchanges
// with the backend over its TLS, and ways to look at running processes (Linux: /proc).

#if __has_include("api/control_access.h")
#include "api/control_access.h"
#endif
#include "tls_client.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>

namespace BackendRig {

inline constexpr quint16 kPort = 60703;
inline constexpr int kWaitMs = 30000;

// The control secret the rig hands every backend it starts, as the app does: in the environment.
// In a test that links the app it is the app's own, so that the app's client gets through.
inline QByteArray controlSecret()
{
#if __has_include("api/control_access.h")
    return ControlAccess::secret();
#else
    static const QByteArray secret = [] {
        QByteArray bytes(32, Qt::Uninitialized);
        for (char &c : bytes)
            c = char(QRandomGenerator::system()->bounded(256));
        return bytes.toHex();
    }();
    return secret;
#endif
}

// The key pair the rig hands every backend it starts, with the secret; in a test that links
// the app it is the app's own, whose certificate the app's client pins.
inline const ControlIdentity &controlIdentity()
{
#if __has_include("api/control_access.h")
    return ControlAccess::identity();
#else
    static const ControlIdentity identity = ControlIdentity::generate();
    return identity;
#endif
}

inline QByteArray authorizationHeader()
{
    return "Authorization: Bearer " + controlSecret() + "\r\n";
}

// raw with the secret's header after its request line.
inline QByteArray authorized(const QByteArray &raw)
{
    const qsizetype lineEnd = raw.indexOf('\n');
    if (lineEnd < 0)
        return raw;
    return raw.first(lineEnd + 1) + authorizationHeader() + raw.sliced(lineEnd + 1);
}

// A program this build made, from VANTORELLE_BIN_DIR.
inline QString binary(const QString &name)
{
    return QDir(qEnvironmentVariable("VANTORELLE_BIN_DIR")).filePath(name);
}

inline QString executable()
{
    return binary(QStringLiteral("VantorelleBackend.exe"));
}

// A loopback port nothing listens on right now.
// Opens `socket` to a client tool's local port and sees a "ping" come back through the tunnel
// from an echo service (which may run on this thread: the event loop turns meanwhile).
inline bool echoThrough(QTcpSocket &socket, quint16 port, int waitMs = kWaitMs)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, waitMs))
        return false;
    socket.write("ping");
    QByteArray echoed;
    return QTest::qWaitFor(
        [&] {
            echoed += socket.readAll();
            return echoed == "ping";
        },
        waitMs);
}

inline quint16 unusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The tunnel.ini the backend reads from its data folder (dataHome is its XDG_DATA_HOME) on
// every start of the host service: listen on `listen`, lead to 127.0.0.1:targetPort.
[[nodiscard]] inline bool writeTunnelIni(
    const QString &dataHome, const QString &listen, quint16 targetPort)
{
    const QString dir = QDir(dataHome).filePath(QStringLiteral("VantorelleBackend"));
    QFile ini(QDir(dir).filePath(QStringLiteral("tunnel.ini")));
    if (!QDir().mkpath(dir) || !ini.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QStringLiteral("[tunnel]\nlisten=%1\ntarget=127.0.0.1:%2\n")
                                .arg(listen)
                                .arg(targetPort)
                                .toUtf8();
    return ini.write(text) == text.size();
}

[[nodiscard]] inline bool writeTunnelIni(
    const QString &dataHome, quint16 listenPort, quint16 targetPort)
{
    return writeTunnelIni(dataHome, QStringLiteral("127.0.0.1:%1").arg(listenPort), targetPort);
}

// Running means: the pid exists and is no zombie (a zombie has closed its files already).
inline bool isRunning(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = f.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size())
        return false;
    const char state = text.at(close + 2);
    return state != 'Z' && state != 'X';
}

inline QString executableOf(qint64 pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

// Running processes whose executable's base name is `name`.
inline QList<qint64> runningNamed(const QString &name)
{
    QList<qint64> result;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok || !isRunning(pid))
            continue;
        QString exe = executableOf(pid);
        if (exe.endsWith(QLatin1String(" (deleted)")))
            exe.chop(10);
        if (exe.section(QLatin1Char('/'), -1) == name)
            result.append(pid);
    }
    return result;
}

// Open descriptors of a process.
inline qsizetype descriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// A child's limit on open descriptors, soft and hard, set between fork and exec.
inline void limitDescriptors(QProcess &process, rlim_t limit)
{
    process.setChildProcessModifier([limit] {
        const rlimit both {limit, limit};
        ::setrlimit(RLIMIT_NOFILE, &both);
    });
}

// Pids of processes whose executable is the backend this build made.
inline QList<qint64> backendPids()
{
    QList<qint64> pids;
    const QString wanted = QFileInfo(executable()).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && executableOf(pid) == wanted)
            pids << pid;
    }
    return pids;
}

class BackendProcess
{
public:
    // dataHome becomes the child's XDG_DATA_HOME; extra entries are added to its environment.
    // It gets controlSecret() and a runtime folder of its own for its control.token, unless
    // extra says otherwise (an empty VANTORELLE_CONTROL_SECRET: none, so it makes its own).
    explicit BackendProcess(const QString &dataHome, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        env.insert(
            QStringLiteral("VANTORELLE_CONTROL_SECRET"), QString::fromLatin1(controlSecret()));
        env.insert(QLatin1String(ControlIdentity::kCertificateVariable),
            QString::fromLatin1(controlIdentity().certificatePem));
        env.insert(QLatin1String(ControlIdentity::kKeyVariable),
            QString::fromLatin1(controlIdentity().keyPem));
        QFile::setPermissions(
            m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        if (env.value(QStringLiteral("VANTORELLE_CONTROL_SECRET")).isEmpty())
            env.remove(QStringLiteral("VANTORELLE_CONTROL_SECRET"));
        // An empty certificate: none handed over, so it makes its own key pair.
        if (env.value(QLatin1String(ControlIdentity::kCertificateVariable)).isEmpty()) {
            env.remove(QLatin1String(ControlIdentity::kCertificateVariable));
            env.remove(QLatin1String(ControlIdentity::kKeyVariable));
        }
        m_tokenPath = env.value(QStringLiteral("XDG_RUNTIME_DIR"))
            + QStringLiteral("/VantorelleBackend/control.token");
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
            [this] { m_stdout += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
            [this] { m_stderr += m_process.readAllStandardError(); });
    }

    // On a control port of its own (VANTORELLE_BACKEND_PORT).
    BackendProcess(const QString &dataHome, quint16 port)
        : BackendProcess(dataHome, portEnvironment(port))
    { }

    ~BackendProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    void start() { m_process.start(executable(), {}); }

    // Started and listening: its first console line is out.
    [[nodiscard]] bool startAndWait()
    {
        start();
        if (!m_process.waitForStarted(kWaitMs))
            return false;
        return waitForListening();
    }

    // Already started: waits for its first console line.
    [[nodiscard]] bool waitForListening()
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_stdout.contains("started: listening on 127.0.0.1:")) {
            if (m_process.state() == QProcess::NotRunning || clock.elapsed() > kWaitMs)
                return false;
            m_process.waitForReadyRead(100);
            m_stdout += m_process.readAllStandardOutput();
        }
        return true;
    }

    [[nodiscard]] bool waitForExit()
    {
        const bool done
            = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(kWaitMs);
        m_stdout += m_process.readAllStandardOutput();
        m_stderr += m_process.readAllStandardError();
        return done;
    }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

    QProcess &process() { return m_process; }
    // Where it writes its control.token.
    [[nodiscard]] const QString &tokenPath() const { return m_tokenPath; }
    [[nodiscard]] QByteArray output() const { return m_stdout + m_stderr; }
    [[nodiscard]] const QByteArray &standardOutput() const { return m_stdout; }
    [[nodiscard]] const QByteArray &standardError() const { return m_stderr; }

private:
    QTemporaryDir m_runtime;
    QString m_tokenPath;
    static QProcessEnvironment portEnvironment(quint16 port)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("VANTORELLE_BACKEND_PORT"), QString::number(port));
        return env;
    }

    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

// vantorelle-connect as client `clientId` of `account`'s host: it listens on a loopback port of
// its own, and every connection to it is one tunnel to 127.0.0.1:tunnelPort. With a descriptor
// limit of its own when one is given.
class ConnectTool
{
public:
    ConnectTool(quint16 tunnelPort, const QString &account, const QString &clientId,
        const QString &code, quint16 listenPort = unusedPort(), rlim_t descriptorLimit = 0)
        : m_port(listenPort)
    {
        if (descriptorLimit > 0)
            limitDescriptors(m_process, descriptorLimit);
        start(tunnelPort, account, clientId, code, QStringLiteral("127.0.0.1:%1").arg(m_port));
    }
    // Listening on `listen` as --listen takes it (unix:PATH, for one).
    ConnectTool(quint16 tunnelPort, const QString &account, const QString &clientId,
        const QString &code, const QString &listen)
        : m_port(0)
    {
        start(tunnelPort, account, clientId, code, listen);
    }
    ~ConnectTool()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

    // It has said that it listens.
    [[nodiscard]] bool ready()
    {
        return QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                return m_out.contains("listening on");
            },
            kWaitMs);
    }
    // What it wrote so far, standard output first; for failure messages. Reads its standard
    // error, so a test that reads process() itself does not call this.
    [[nodiscard]] QByteArray output()
    {
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        return m_out + m_err;
    }
    // Everything it wrote to its standard error so far.
    [[nodiscard]] QByteArray said() { return m_err += m_process.readAllStandardError(); }
    [[nodiscard]] quint16 port() const { return m_port; }
    QProcess &process() { return m_process; }

private:
    void start(quint16 tunnelPort, const QString &account, const QString &clientId,
        const QString &code, const QString &listen)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VANTORELLE_PAIRING_CODE"), code);
        m_process.setProcessEnvironment(environment);
        m_process.start(binary(QStringLiteral("vantorelle-connect")),
            {QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(tunnelPort),
                QStringLiteral("--peer"), account, QStringLiteral("--client-id"), clientId,
                QStringLiteral("--listen"), listen});
    }

    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
    quint16 m_port;
};

struct HttpReply
{
    bool complete = false;
    int status = 0;
    QByteArray head;
    QByteArray body;
    bool closedByServer = false;

    [[nodiscard]] QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.first(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.sliced(colon + 1).trimmed();
        }
        return {};
    }
    [[nodiscard]] QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    [[nodiscard]] int code() const { return json().value(u"code").toInt(-1); }
};

// Parses one reply out of the bytes read so far; false while it is incomplete.
inline bool parseReply(const QByteArray &bytes, HttpReply *reply)
{
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    reply->head = bytes.first(end);
    const QList<QByteArray> statusLine = reply->head.split('\n').front().split(' ');
    reply->status = statusLine.size() > 1 ? statusLine[1].toInt() : 0;
    const qsizetype length = reply->header("Content-Length").toLongLong();
    if (bytes.size() < end + 4 + length)
        return false;
    reply->body = bytes.sliced(end + 4, length);
    reply->complete = true;
    return true;
}

// A connection to the backend's control port, encrypted and its certificate checked.
[[nodiscard]] inline bool connectControl(QSslSocket &socket, quint16 port = kPort,
    const QByteArray &certificatePem = controlIdentity().certificatePem)
{
    return TlsClient::connect(socket, port, certificatePem, kWaitMs);
}

// Sends raw bytes on a fresh connection and reads one reply.
inline HttpReply exchange(const QByteArray &raw, quint16 port = kPort,
    const QByteArray &certificatePem = controlIdentity().certificatePem)
{
    HttpReply reply;
    QSslSocket socket;
    if (!connectControl(socket, port, certificatePem))
        return reply;
    socket.write(raw);
    QByteArray bytes;
    QElapsedTimer clock;
    clock.start();
    while (!parseReply(bytes, &reply) && clock.elapsed() < kWaitMs) {
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
        socket.waitForReadyRead(200);
        bytes += socket.readAll();
    }
    // Does the server close after this reply?
    if (reply.complete && reply.header("Connection").compare("close", Qt::CaseInsensitive) == 0) {
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForDisconnected(kWaitMs);
        reply.closedByServer = socket.state() == QAbstractSocket::UnconnectedState;
    }
    return reply;
}

// A request without the control secret.
inline QByteArray bareRequest(const QByteArray &method, const QByteArray &path,
    const QByteArray &body = {}, const QByteArray &extraHeaders = {}, quint16 port = kPort)
{
    QByteArray raw = method + ' ' + path
        + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" + extraHeaders;
    if (!body.isEmpty())
        raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return raw + "\r\n" + body;
}

// A request as the app sends it, with the control secret.
inline QByteArray request(const QByteArray &method, const QByteArray &path,
    const QByteArray &body = {}, const QByteArray &extraHeaders = {}, quint16 port = kPort)
{
    return bareRequest(method, path, body, authorizationHeader() + extraHeaders, port);
}

inline QByteArray startBody(const QString &peerId, const QString &password, const QString &code)
{
    return QJsonDocument(
        QJsonObject {{QStringLiteral("peerID"), peerId}, {QStringLiteral("password"), password},
            {QStringLiteral("authorization"), code}})
        .toJson(QJsonDocument::Compact);
}

// Every file below dir, read whole.
inline QByteArray allFileContents(const QString &dir)
{
    QByteArray all;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

} // namespace BackendRig
