#pragma once

// A real mosquitto broker for tests, on 127.0.0.1 and a free port, with a configuration of the
// test's own in a temporary folder: anonymous, or with one user (its password hashed into a
// password file by mosquitto_passwd), optionally an ACL, optionally TLS with a certificate and
// key the test gives. Nothing persists. Header-only.
//
//   MosquittoRig broker;
//   if (!MosquittoRig::available()) QSKIP("...");
//   QVERIFY2(broker.start({}), qPrintable(broker.error()));
//   settings.brokerUrl = broker.url();

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

class MosquittoRig
{
public:
    struct Options
    {
        QString user; // empty: anonymous
        QByteArray password;
        bool anonymousToo = false; // with a user: clients without one are let in as well
        QByteArray acl; // acl_file contents; empty: none
        QByteArray certificatePem; // with keyPem: a TLS listener
        QByteArray keyPem;
        quint16 port = 0; // 0: a free one
    };

    static QString binary()
    {
        return QStandardPaths::findExecutable(
            QStringLiteral("mosquitto"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    }
    static QString passwdBinary()
    {
        return QStandardPaths::findExecutable(QStringLiteral("mosquitto_passwd"));
    }
    static bool available() { return !binary().isEmpty() && !passwdBinary().isEmpty(); }

    ~MosquittoRig() { stop(); }

    bool start(const Options &options)
    {
        stop();
        m_options = options;
        if (!m_dir.isValid())
            return failed(QStringLiteral("no temporary folder"));
        m_port = options.port ? options.port : freePort();
        QByteArray config
            = "per_listener_settings false\npersistence false\nlog_dest stderr\n"
              "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
              "user root\n";
        config += "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
        if (!options.certificatePem.isEmpty()) {
            write("server.pem", options.certificatePem);
            write("server.key", options.keyPem);
            config += "certfile " + path("server.pem").toUtf8() + "\nkeyfile "
                + path("server.key").toUtf8() + "\n";
        }
        if (options.user.isEmpty()) {
            config += "allow_anonymous true\n";
        } else {
            // mosquitto_passwd -U hashes a file of user:password lines in place, so the password
            // never stands on a command line.
            write("passwords", options.user.toUtf8() + ':' + options.password + '\n');
            QProcess passwd;
            passwd.start(passwdBinary(), {QStringLiteral("-U"), path("passwords")});
            if (!passwd.waitForFinished(10000) || passwd.exitCode() != 0)
                return failed(QStringLiteral("mosquitto_passwd failed: ")
                    + QString::fromLocal8Bit(passwd.readAllStandardError()));
            config += options.anonymousToo ? "allow_anonymous true\n" : "allow_anonymous false\n";
            config += "password_file " + path("passwords").toUtf8() + "\n";
        }
        if (!options.acl.isEmpty()) {
            write("acl", options.acl);
            config += "acl_file " + path("acl").toUtf8() + "\n";
        }
        write("mosquitto.conf", config);

        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(binary(), {QStringLiteral("-c"), path("mosquitto.conf")});
        if (!m_process.waitForStarted(10000))
            return failed(QStringLiteral("mosquitto did not start"));
        // It says it is running once its listener is open.
        for (int i = 0; i < 200; ++i) {
            m_process.waitForReadyRead(50);
            m_log += m_process.readAll();
            if (m_log.contains(" running"))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                break;
        }
        return failed(
            QStringLiteral("mosquitto did not get ready: ") + QString::fromLocal8Bit(m_log));
    }

    // Stops and starts it again on the same port and with the same settings: nothing retained
    // survives.
    bool restart()
    {
        Options options = m_options;
        options.port = m_port;
        return start(options);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QString url() const
    {
        const bool tls = !m_options.certificatePem.isEmpty();
        return QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "mqtts" : "mqtt").arg(m_port);
    }
    [[nodiscard]] const QString &error() const { return m_error; }
    // What it logged so far (no client ever sends it a secret it would log).
    QByteArray log()
    {
        m_log += m_process.readAll();
        return m_log;
    }

private:
    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }
    [[nodiscard]] QString path(const char *name) const
    {
        return m_dir.filePath(QLatin1String(name));
    }
    void write(const char *name, const QByteArray &bytes)
    {
        QFile file(path(name));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }
    bool failed(const QString &why)
    {
        m_error = why;
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    Options m_options;
    quint16 m_port = 0;
    QByteArray m_log;
    QString m_error;
};
