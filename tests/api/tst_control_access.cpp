// Whom the app's client talks to: only a listener of this user on the control port gets a
// request; another user's gets no connection at all, and the request fails as bad certificate.
#include "api/control_access.h"
#include "api/http_host_api.h"
#include "api/transport_error.h"
#include "net_namespace.h"
#include "platform/listener_owner.h"
#include "run_task.h"
#include "scripted_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 30000;
constexpr quint16 kPort = 60703;

// foreign_listener run as nobody on port; its output so far is in heard.
struct ForeignListener
{
    QTemporaryDir bin;
    QProcess process;
    QByteArray heard;

    bool start(quint16 port)
    {
        // nobody must be able to run it: a copy outside the build tree's folders.
        QFile::setPermissions(bin.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                | QFile::ExeOther);
        const QString helper = bin.filePath(QStringLiteral("foreign_listener"));
        if (!QFile::copy(
                QCoreApplication::applicationDirPath() + QStringLiteral("/foreign_listener"),
                helper))
            return false;
        process.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
            {"--reuid=nobody", "--regid=nogroup", "--clear-groups", helper, QString::number(port)});
        if (!process.waitForReadyRead(kWaitMs))
            return false;
        heard = process.readAllStandardOutput();
        return heard.startsWith("listening");
    }
    QByteArray sinceStart()
    {
        process.waitForReadyRead(200);
        heard += process.readAllStandardOutput();
        return heard;
    }
    ~ForeignListener()
    {
        process.kill();
        process.waitForFinished(kWaitMs);
    }
};

} // namespace

class TestControlAccess : public QObject
{
    Q_OBJECT

    QNetworkAccessManager m_nam;

private slots:
    void secretIsFreshForEveryLaunch()
    {
        const QByteArray first = ControlAccess::secret();
        QCOMPARE(first.size(), 64);
        QCOMPARE(QByteArray::fromHex(first).toHex(), first);
        ControlAccess::renewSecret();
        QVERIFY(ControlAccess::secret() != first);
        QCOMPARE(ControlAccess::authorization(), "Bearer " + ControlAccess::secret());
    }

    void ownListenerGetsTheRequest()
    {
        ScriptedServer server;
        QVERIFY(server.isListening());
        server.setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":-1}})");
        QCOMPARE(
            ListenerOwner::ofLoopbackPort(server.port()).kind, ListenerOwner::Finding::Kind::Own);
        HttpHostApi api(&m_nam, server.baseUrl());
        const auto o = runTask(api.getHostStatus());
        QVERIFY(o.value);
        QCOMPARE(server.requests().size(), 1);
    }

    void nothingListeningIsAConnectionError()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        QCOMPARE(ListenerOwner::ofLoopbackPort(port).kind, ListenerOwner::Finding::Kind::Nothing);
        HttpHostApi api(&m_nam, QStringLiteral("http://127.0.0.1:%1/").arg(port));
        const auto o = runTask(api.getHostStatus());
        const auto error = o.errorAs<TransportError>();
        QVERIFY(error);
        QCOMPARE(error->kind(), TransportError::Kind::ConnectionError);
    }

    // Each operation, as on "Start", "Logout" and every refresh.
    void foreignListenerGetsNothing_data()
    {
        QTest::addColumn<int>("op");
        for (int op = 0; op < 5; ++op)
            QTest::newRow(qPrintable(QString::number(op))) << op;
    }
    void foreignListenerGetsNothing()
    {
        QFETCH(int, op);
        if (::geteuid() != 0)
            QSKIP("needs root: the listener runs as nobody, in a network namespace of its own");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv (util-linux) is missing");
        NetNamespace net;
        QVERIFY2(net.isReady(), qPrintable(net.error()));
        ForeignListener listener;
        QVERIFY2(listener.start(kPort), listener.heard.constData());

        const ListenerOwner::Finding found = ListenerOwner::ofLoopbackPort(kPort);
        QCOMPARE(found.kind, ListenerOwner::Finding::Kind::Foreign);
        QCOMPARE(found.detail, QStringLiteral("uid 65534 (nobody)"));

        HttpHostApi api(&m_nam, QStringLiteral("http://127.0.0.1:60703/"));
        std::optional<TransportError> error;
        switch (op) {
        case 0:
            error = runTask(api.getHostStatus()).errorAs<TransportError>();
            break;
        case 1:
            error = runTask(api.startHost({QStringLiteral("peer"), QStringLiteral("pw"),
                                QStringLiteral("code")}))
                        .errorAs<TransportError>();
            break;
        case 2:
            error = runTask(api.stopHost()).errorAs<TransportError>();
            break;
        case 3:
            error = runTask(api.getClientInfo()).errorAs<TransportError>();
            break;
        default:
            error = runTask(api.getHostSelf()).errorAs<TransportError>();
            break;
        }
        QVERIFY(error);
        QCOMPARE(error->kind(), TransportError::Kind::BadCertificate);
        QCOMPARE(error->toString(),
            QStringLiteral("TransportError [bad certificate]: The listener on 127.0.0.1:60703 is "
                           "not this user's backend: it belongs to uid 65534 (nobody). Nothing "
                           "was sent to it."));
        QVERIFY(!error->cause());
        QCOMPARE(listener.sinceStart(), QByteArray("listening\n"));
    }
};

QTEST_GUILESS_MAIN(TestControlAccess)
#include "tst_control_access.moc"
