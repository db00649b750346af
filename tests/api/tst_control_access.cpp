// Whom the app's client talks to: a request goes out only over a connection whose peer showed
// the certificate of the key pair the app made for its backend. Anything else on the control
// port (another user's program, listening plainly, with TLS of its own, toggling, or taking the
// port the moment the backend leaves it) gets no byte of a request, and the request fails as
// bad certificate.
#include "api/control_access.h"
#include "api/http_host_api.h"
#include "api/transport_error.h"
#include "backend_rig.h"
#include "foreign_listener.h"
#include "net_namespace.h"
#include "task_runner.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 30000;
constexpr quint16 kPort = 60703;
const QString kAccount = QStringLiteral("alice-account");
const QString kPassword = QStringLiteral("alice-password-1");
const QString kCode = QStringLiteral("alice-code-7");

// What a request of these tests could give away.
QList<QByteArray> secrets()
{
    return {ControlAccess::secret(), kAccount.toUtf8(), kPassword.toUtf8(), kCode.toUtf8()};
}

} // namespace

class TestControlAccess : public QObject
{
    Q_OBJECT

    // Made anew in every test, after the test's network namespace: the client's HTTP thread
    // stays in the namespace it was started in.
    std::optional<QNetworkAccessManager> m_nam;

    // One of the five operations, as on "Start", "Logout" and every refresh.
    std::optional<TransportError> failureOf(HttpHostApi &api, int op)
    {
        switch (op) {
        case 0:
            return runTask(api.getHostStatus()).errorAs<TransportError>();
        case 1:
            return runTask(api.startHost({kAccount, kPassword, kCode})).errorAs<TransportError>();
        case 2:
            return runTask(api.stopHost()).errorAs<TransportError>();
        case 3:
            return runTask(api.getClientInfo()).errorAs<TransportError>();
        default:
            return runTask(api.getHostSelf()).errorAs<TransportError>();
        }
    }

    static void verifyNotOurBackend(const std::optional<TransportError> &error)
    {
        QVERIFY(error);
        QCOMPARE(error->kind(), TransportError::Kind::BadCertificate);
        QVERIFY2(error->toString().startsWith(
                     QStringLiteral("TransportError [bad certificate]: The listener on "
                                    "127.0.0.1:60703 is not this user's backend: it could not "
                                    "prove that it is the backend this app launched (")),
            qPrintable(error->toString()));
        QVERIFY(error->toString().endsWith(QStringLiteral("). Nothing was sent to it.")));
    }

private slots:
    void init() { m_nam.reset(); }
    void cleanup() { m_nam.reset(); }

    void secretAndKeyPairAreFreshForEveryLaunch()
    {
        const QByteArray firstSecret = ControlAccess::secret();
        const ControlIdentity first = ControlAccess::identity();
        QCOMPARE(firstSecret.size(), 64);
        QCOMPARE(QByteArray::fromHex(firstSecret).toHex(), firstSecret);
        QVERIFY(ControlIdentity::fromPem(first.certificatePem, first.keyPem));

        ControlAccess::renew();
        QVERIFY(ControlAccess::secret() != firstSecret);
        QVERIFY(ControlAccess::identity().keyPem != first.keyPem);
        QCOMPARE(ControlAccess::authorization(), "Bearer " + ControlAccess::secret());
        // The old certificate does not go with the new key.
        QVERIFY(!ControlIdentity::fromPem(first.certificatePem, ControlAccess::identity().keyPem));

        const auto env = ControlAccess::backendEnvironment();
        QCOMPARE(env.size(), 3);
        QCOMPARE(
            env[0], qMakePair(QByteArray("VANTORELLE_CONTROL_SECRET"), ControlAccess::secret()));
        QCOMPARE(env[1].second, ControlAccess::identity().certificatePem);
        QCOMPARE(env[2].second, ControlAccess::identity().keyPem);
        const QSslCertificate certificate(env[1].second, QSsl::Pem);
        QCOMPARE(certificate.subjectAlternativeNames().value(QSsl::IpAddressEntry),
            QStringLiteral("127.0.0.1"));
    }

    void ownBackendGetsTheRequest()
    {
        QTemporaryDir data;
        const quint16 port = BackendRig::unusedPort();
        BackendRig::BackendProcess backend(data.path(), port);
        QVERIFY2(backend.startAndWait(), backend.output().constData());
        m_nam.emplace();
        HttpHostApi api(&*m_nam, QStringLiteral("https://127.0.0.1:%1/").arg(port));
        const auto o = runTask(api.getHostStatus());
        QVERIFY2(o.value, qPrintable(o.failure.value_or(QString())));
        QCOMPARE(o.value->data->status, std::optional<qint64>(-1));
    }

    // A backend that made its own key pair (started by hand, or by another app) is not ours.
    void backendWithAnotherKeyPairGetsNothing()
    {
        QTemporaryDir data;
        const quint16 port = BackendRig::unusedPort();
        QProcessEnvironment own;
        own.insert(QLatin1String(ControlIdentity::kCertificateVariable), QString());
        own.insert(QStringLiteral("VANTORELLE_BACKEND_PORT"), QString::number(port));
        BackendRig::BackendProcess other(data.path(), own);
        QVERIFY2(other.startAndWait(), other.output().constData());
        m_nam.emplace();
        HttpHostApi api(&*m_nam, QStringLiteral("https://127.0.0.1:%1/").arg(port));
        const auto error = failureOf(api, 1);
        QVERIFY(error);
        QCOMPARE(error->kind(), TransportError::Kind::BadCertificate);
        // It saw a handshake and nothing else: no request, so no refusal on its console.
        QVERIFY(!other.output().contains("request refused"));
    }

    void plainHttpIsNeverUsed()
    {
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        m_nam.emplace();
        HttpHostApi api(&*m_nam, QStringLiteral("http://127.0.0.1:%1/").arg(plain.serverPort()));
        const auto error = failureOf(api, 1);
        QVERIFY(error);
        QCOMPARE(error->kind(), TransportError::Kind::BadCertificate);
        QVERIFY(!plain.waitForNewConnection(200));
    }

    void nothingListeningIsAConnectionError()
    {
        m_nam.emplace();
        HttpHostApi api(
            &*m_nam, QStringLiteral("https://127.0.0.1:%1/").arg(BackendRig::unusedPort()));
        const auto error = failureOf(api, 0);
        QVERIFY(error);
        QCOMPARE(error->kind(), TransportError::Kind::ConnectionError);
    }

    // Another user's listener, plain or with TLS and a certificate of its own for 127.0.0.1.
    void foreignListenerGetsNothing_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<int>("op");
        for (const char *mode : {"plain", "tls"}) {
            for (int op = 0; op < 5; ++op)
                QTest::addRow("%s %d", mode, op) << QByteArray(mode) << op;
        }
    }
    void foreignListenerGetsNothing()
    {
        QFETCH(QByteArray, mode);
        QFETCH(int, op);
        if (const QString why = ForeignListener::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        NetNamespace net;
        QVERIFY2(net.isReady(), qPrintable(net.error()));
        ForeignListener listener;
        QVERIFY2(listener.start(mode), listener.heard().constData());

        m_nam.emplace();
        HttpHostApi api(&*m_nam, QStringLiteral("https://127.0.0.1:60703/"));
        verifyNotOurBackend(failureOf(api, op));
        const QString leak = listener.leak(secrets());
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
        QVERIFY2(listener.heard().contains("connection"), listener.heard().constData());
    }

    // Bound without listening, then listening 300 us in every millisecond, keeping what it wins:
    // no press of "Start" gets anything through, however often it is pressed.
    void togglingListenerGetsNothing()
    {
        if (const QString why = ForeignListener::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        NetNamespace net;
        QVERIFY2(net.isReady(), qPrintable(net.error()));
        ForeignListener listener;
        QVERIFY2(listener.start("toggle"), listener.heard().constData());

        m_nam.emplace();
        HttpHostApi api(&*m_nam, QStringLiteral("https://127.0.0.1:60703/"));
        int notOurs = 0;
        for (int press = 0; press < 30; ++press) {
            const auto error = failureOf(api, press % 2 ? 1 : 3);
            QVERIFY(error);
            // Refused while it is shut; reset when it shuts with the connection still in its
            // backlog (made, then broken: "unknown"); otherwise it could not prove itself.
            if (error->kind() == TransportError::Kind::BadCertificate)
                ++notOurs;
            else
                QVERIFY2(error->kind() == TransportError::Kind::ConnectionError
                        || error->kind() == TransportError::Kind::Unknown,
                    qPrintable(error->toString()));
        }
        const QString leak = listener.leak(secrets());
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
        QVERIFY2(
            notOurs == 0 || listener.heard().contains("connection"), listener.heard().constData());
    }

    // Our backend answers over a kept-alive connection; it ends, another user's program takes
    // the port at once: the next requests reach it and give it nothing.
    void listenerThatTakesTheFreedPortGetsNothing()
    {
        if (const QString why = ForeignListener::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        NetNamespace net;
        QVERIFY2(net.isReady(), qPrintable(net.error()));
        QTemporaryDir data;
        auto backend = std::make_unique<BackendRig::BackendProcess>(data.path());
        QVERIFY2(backend->startAndWait(), backend->output().constData());
        ForeignListener listener;
        QVERIFY2(listener.start("seize"), listener.heard().constData());

        m_nam.emplace();
        HttpHostApi api(&*m_nam, QStringLiteral("https://127.0.0.1:60703/"));
        QVERIFY(!failureOf(api, 0));
        backend.reset();
        QTRY_VERIFY_WITH_TIMEOUT(listener.heard().contains("listening"), kWaitMs);
        for (int op = 0; op < 5; ++op)
            verifyNotOurBackend(failureOf(api, op));
        const QString leak = listener.leak(secrets());
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    }

    // Another user's listener on another loopback address is not in the way of our backend.
    void listenerOnAnotherLoopbackAddressIsNotInTheWay()
    {
        if (const QString why = ForeignListener::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        NetNamespace net;
        QVERIFY2(net.isReady(), qPrintable(net.error()));
        ForeignListener listener;
        QVERIFY2(
            listener.start("plain", QStringLiteral("127.0.0.2")), listener.heard().constData());
        QTemporaryDir data;
        BackendRig::BackendProcess backend(data.path());
        QVERIFY2(backend.startAndWait(), backend.output().constData());

        m_nam.emplace();
        HttpHostApi api(&*m_nam, QStringLiteral("https://127.0.0.1:60703/"));
        const auto status = runTask(api.getHostStatus());
        QVERIFY2(status.value, qPrintable(status.failure.value_or(QString())));
        const auto clients = runTask(api.getClientInfo());
        QVERIFY2(clients.value, qPrintable(clients.failure.value_or(QString())));
        QVERIFY(!listener.heard().contains("connection"));
    }
};

QTEST_GUILESS_MAIN(TestControlAccess)
#include "tst_control_access.moc"
