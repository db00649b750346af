/*
 * Checks that service setup fills the shared registry with the HTTP implementations and that
 * window setup applies its limits to a real window. cleanup() has to empty the registry between
 * tests, because a second setup on a filled one throws. The window test needs a GUI application,
 * hence QTEST_MAIN.
 */
#include "api/client_api.h"
#include "api/http_host_api.h"
#include "platform/desktop/window_setup.h"
#include "platform/runtime/service_registry.h"
#include "shell/register.h"

#include <QNetworkAccessManager>
#include <QQuickWindow>
#include <QTest>

class TestShell : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { ServiceRegistry::instance().clear(); }

    void setupRegistersOneInstanceOfEachService()
    {
        ServiceRegister::setup();
        auto &registry = ServiceRegistry::instance();
        QCOMPARE(&registry.get<HostApi>(), &registry.get<HostApi>());
        QCOMPARE(&registry.get<ClientApi>(), &registry.get<ClientApi>());
        // The lookup goes by interface; the cast gives null for another implementation, which is
        // checked before the pointers are used.
        auto *host = dynamic_cast<HttpHostApi *>(&registry.get<HostApi>());
        auto *client = dynamic_cast<HttpClientApi *>(&registry.get<ClientApi>());
        QVERIFY(host && client);
        QCOMPARE(host->baseUrl().value_or(QString()), QStringLiteral("https://127.0.0.1:60703/"));
        QCOMPARE(client->baseUrl().value_or(QString()), QStringLiteral("https://127.0.0.1:60703/"));
        QVERIFY(registry.contains<QNetworkAccessManager>());
    }

    void secondSetupIsAnError()
    {
        ServiceRegister::setup();
        // The first setup's registrations are still there, so this call must throw.
        QVERIFY_THROWS_EXCEPTION(AppException, ServiceRegister::setup());
    }

    void windowCannotShrinkBelowMinimum()
    {
        QQuickWindow window;
        WindowSetup::apply(&window);
        QCOMPARE(window.minimumSize(), QSize(900, 600));
        QVERIFY(window.width() >= 900 && window.height() >= 600);
        QVERIFY(!(window.flags() & Qt::FramelessWindowHint));
        QVERIFY(window.flags() & Qt::WindowTitleHint);
    }
};

QTEST_MAIN(TestShell)
#include "tst_shell.moc"
