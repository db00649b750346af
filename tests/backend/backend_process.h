#pragma once

// The real VantorelleBackend.exe in a child process, and plain HTTP exchanges with it.

#if __has_include("api/control_access.h")
#include "api/control_access.h"
#endif

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace backend_test {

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

inline QString executable()
{
    return QDir(qEnvironmentVariable("VANTORELLE_BIN_DIR"))
        .filePath(QStringLiteral("VantorelleBackend.exe"));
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
        QFile::setPermissions(
            m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        if (env.value(QStringLiteral("VANTORELLE_CONTROL_SECRET")).isEmpty())
            env.remove(QStringLiteral("VANTORELLE_CONTROL_SECRET"));
        m_tokenPath = env.value(QStringLiteral("XDG_RUNTIME_DIR"))
            + QStringLiteral("/VantorelleBackend/control.token");
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
            [this] { m_stdout += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
            [this] { m_stderr += m_process.readAllStandardError(); });
    }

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
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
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

// Sends raw bytes on a fresh connection and reads one reply.
inline HttpReply exchange(const QByteArray &raw, quint16 port = kPort)
{
    HttpReply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWaitMs))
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

} // namespace backend_test
