#pragma once

// The real app in a process of its own, driven through its test-only automation driver with real
// input events: over the driver's local socket, or, for the Windows app under Wine (whose named
// pipe a Linux process cannot open), through a bridge program whose standard streams carry the
// same lines.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>
#include <QTest>

class AppDriver
{
public:
    static constexpr int kLong = 30000;

    struct Launch
    {
        QString program;
        QStringList arguments;
        QProcessEnvironment environment;
        // The driver's socket or pipe name, handed over in VANTORELLE_AUTOMATION_SOCKET.
        QString channel;
        // Empty: connect to the channel here. Else the bridge's command line, to which the
        // channel is appended.
        QStringList bridge;
    };

    explicit AppDriver(Launch launch)
        : m_launch(std::move(launch))
    {
        QProcessEnvironment env = m_launch.environment;
        env.insert(QStringLiteral("VANTORELLE_AUTOMATION_SOCKET"), m_launch.channel);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(m_launch.program, m_launch.arguments);
    }
    ~AppDriver()
    {
        for (QProcess *p : {&m_bridge, &m_process}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(kLong);
            }
        }
    }
    AppDriver(const AppDriver &) = delete;
    AppDriver &operator=(const AppDriver &) = delete;

    bool connectDriver()
    {
        if (!m_launch.bridge.isEmpty())
            return connectBridge();
        m_channel = &m_socket;
        return QTest::qWaitFor(
                   [&] {
                       if (m_process.state() == QProcess::NotRunning)
                           return true;
                       m_socket.connectToServer(m_launch.channel);
                       return m_socket.waitForConnected(200);
                   },
                   kLong)
            && m_socket.state() == QLocalSocket::ConnectedState;
    }

    QJsonObject call(const QJsonObject &request)
    {
        const QJsonObject failed {
            {QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("no answer")}};
        if (!m_channel)
            return failed;
        m_channel->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        while (m_channel->bytesToWrite() > 0) {
            if (!m_channel->waitForBytesWritten(kLong))
                return failed;
        }
        while (!m_channel->canReadLine()) {
            if (!m_channel->waitForReadyRead(kLong))
                return failed;
        }
        return QJsonDocument::fromJson(m_channel->readLine()).object();
    }
    bool exists(const QString &name)
    {
        return call({{"cmd", "exists"}, {"objectName", name}}).value("value").toBool();
    }
    QJsonValue get(const QString &name, const QString &property)
    {
        return call({{"cmd", "get"}, {"objectName", name}, {"property", property}}).value("value");
    }
    bool click(const QString &name)
    {
        return call({{"cmd", "click"}, {"objectName", name}}).value("ok").toBool();
    }
    bool type(const QString &name, const QString &text)
    {
        return call({{"cmd", "type"}, {"objectName", name}, {"text", text}}).value("ok").toBool();
    }
    bool waitFor(const QString &name)
    {
        return QTest::qWaitFor(
            [&] {
                // Keep any error the screen shows meanwhile: a snack bar is gone after 2 s.
                for (const QJsonValue &t : call({{"cmd", "texts"}}).value("value").toArray()) {
                    if (t.toString().startsWith(QLatin1String("Error:"))
                        && !m_errors.contains(t.toString()))
                        m_errors << t.toString();
                }
                // A page that is still sliding in ignores clicks, as a user's would be.
                return exists(name)
                    && !get(QStringLiteral("navigator"), QStringLiteral("busy")).toBool();
            },
            kLong);
    }
    // Whether the screen shows a text that starts with prefix now.
    bool shows(const QString &prefix)
    {
        for (const QJsonValue &t : call({{"cmd", "texts"}}).value("value").toArray()) {
            if (t.toString().startsWith(prefix))
                return true;
        }
        return false;
    }
    // Waits until the screen shows a text that starts with prefix; that text, or "".
    QString waitForText(const QString &prefix)
    {
        QString found;
        // A time-out shows as the empty text.
        (void)QTest::qWaitFor(
            [&] {
                for (const QJsonValue &t : call({{"cmd", "texts"}}).value("value").toArray()) {
                    if (t.toString().startsWith(prefix))
                        found = t.toString();
                }
                return !found.isEmpty();
            },
            kLong);
        return found;
    }
    // Everything the app wrote so far.
    QByteArray output()
    {
        m_output += m_process.readAll();
        return m_output;
    }
    void grab(const QString &path) { call({{"cmd", "grab"}, {"path", path}}); }
    void close() { call({{"cmd", "close"}}); }

    QProcess &process() { return m_process; }
    // What the app wrote so far, and the texts it shows: the context of a failure.
    QByteArray context()
    {
        output();
        return m_output + "\nerrors: " + m_errors.join(QLatin1String(" | ")).toUtf8() + "\nshown: "
            + QJsonDocument(call({{"cmd", "texts"}}).value("value").toArray())
                  .toJson(QJsonDocument::Compact);
    }

private:
    bool connectBridge()
    {
        m_bridge.setProcessEnvironment(m_launch.environment);
        m_bridge.setProcessChannelMode(QProcess::SeparateChannels);
        QStringList command = m_launch.bridge;
        const QString program = command.takeFirst();
        m_bridge.start(program, command << m_launch.channel);
        m_channel = &m_bridge;
        // It answers "ready" once it holds the pipe (it waits for the app meanwhile).
        return QTest::qWaitFor(
                   [&] {
                       m_bridge.waitForReadyRead(200);
                       return m_bridge.canReadLine() || m_bridge.state() == QProcess::NotRunning;
                   },
                   2 * kLong)
            && m_bridge.readLine().trimmed() == "ready";
    }

    Launch m_launch;
    QByteArray m_output;
    QStringList m_errors;
    QProcess m_process;
    QLocalSocket m_socket;
    QProcess m_bridge;
    QIODevice *m_channel = nullptr;
};
