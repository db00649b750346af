/*
 * Tests the service registry, observable values, exception text, console sink and window geometry
 * without opening a window. The registry is one object for the whole process, so cleanup() empties
 * it after each test function and no registration leaks into the next. The observable tests count
 * emissions of the changed signal with spies. The geometry tests are table-driven: a function
 * ending in _data fills the rows, and the function of the same name runs once per row.
 */
#include "common/console.h"
#include "platform/desktop/window_setup.h"
#include "platform/runtime/app_exception.h"
#include "platform/runtime/observable_value.h"
#include "platform/runtime/service_registry.h"

#include <QSignalSpy>
#include <QTest>

namespace {
struct Widget
{
    int id;
};
struct Gadget
{
};
using OrderedMap = QList<QPair<QString, qint64>>;
} // namespace

// Opts this map type out of the comparison with the old value, which
// observableMapNotifiesOnEveryStore() relies on. The specialization has to stand before the first
// use that instantiates the trait for this type.
template<>
struct ObservableAlwaysNotifies<OrderedMap> : std::true_type
{
};

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { ServiceRegistry::instance().clear(); }

    void registryReturnsTheSameInstance()
    {
        auto &registry = ServiceRegistry::instance();
        Widget &registered = registry.registerService(std::make_unique<Widget>(Widget {7}));
        QCOMPARE(&registry.get<Widget>(), &registered);
        QCOMPARE(&registry.get<Widget>(), &registry.get<Widget>());
        QCOMPARE(registry.get<Widget>().id, 7);
        QVERIFY(!registry.contains<Gadget>());
    }

    void registryRefusesSecondRegistrationAndUnknownLookups()
    {
        auto &registry = ServiceRegistry::instance();
        registry.registerService(std::make_unique<Widget>(Widget {1}));
        QVERIFY_THROWS_EXCEPTION(
            AppException, registry.registerService(std::make_unique<Widget>(Widget {2})));
        // The refused registration must leave the first widget in place, so the id is still 1 and
        // not 2.
        QCOMPARE(registry.get<Widget>().id, 1);
        try {
            (void)registry.get<Gadget>();
            // Reached only if get() returns instead of throwing; QFAIL then records the failure
            // and leaves the function.
            QFAIL("lookup of an unregistered type succeeded");
        } catch (const AppException &e) {
            QVERIFY2(e.message().contains(QLatin1String("Gadget")), qPrintable(e.message()));
        }
    }

    void observableNotifiesOnlyOnChange()
    {
        ObservableValue<qint64> status(-1);
        ObservableValue<QString> text(QStringLiteral("loading"));
        QSignalSpy statusSpy(&status, &ObservableBase::changed);
        QSignalSpy textSpy(&text, &ObservableBase::changed);
        // Both stores repeat the initial values, so the spies must stay at 0 until the real
        // changes below.
        status.set(-1);
        text.set(QStringLiteral("loading"));
        QCOMPARE(statusSpy.count(), 0);
        QCOMPARE(textSpy.count(), 0);
        status.set(3);
        text.set(QStringLiteral("alice"));
        QCOMPARE(statusSpy.count(), 1);
        QCOMPARE(textSpy.count(), 1);
        QCOMPARE(status.get(), 3);
        QCOMPARE(status.variantValue().toLongLong(), 3);
        QCOMPARE(text.variantValue().toString(), QStringLiteral("alice"));
    }

    void observableMapNotifiesOnEveryStore()
    {
        ObservableValue<OrderedMap> clients(OrderedMap {});
        QSignalSpy spy(&clients, &ObservableBase::changed);
        const OrderedMap same {{QStringLiteral("a"), 1}};
        clients.set(same);
        clients.set(same);
        // Three stores give three signals, although the second repeats the first; notifying on
        // change alone would give two.
        clients.set(OrderedMap {});
        QCOMPARE(spy.count(), 3);
    }

    void exceptionTextForms()
    {
        const AppException e(QStringLiteral("Failed to stop host: busy"));
        QCOMPARE(e.toString(), QStringLiteral("Exception: Failed to stop host: busy"));
        QCOMPARE(QString::fromUtf8(e.what()), e.toString());
        QCOMPARE(failureText(std::make_exception_ptr(e)), e.toString());
        // An exception of another type gives its bare what() text, without the "Exception: "
        // prefix.
        QCOMPARE(failureText(std::make_exception_ptr(std::runtime_error("boom"))),
            QStringLiteral("boom"));
    }

    void consoleSinkCapturesLines()
    {
        QStringList lines;
        Console::setSink([&](const QString &l) { lines << l; });
        Console::line(QStringLiteral("Connection Timeout"));
        // The sink holds lines by reference, so it is replaced before lines goes out of scope, and
        // before the compare, which returns early on failure.
        Console::setSink({});
        QCOMPARE(lines, QStringList {QStringLiteral("Connection Timeout")});
    }

    void windowPlacement_data()
    {
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QRect>("expected");
        // Primary 1920x1040 available at the origin; a second screen to its right.
        QTest::newRow("pointer on primary") << QPoint(100, 100) << QRect(320, 160, 1280, 720);
        // Centred in the second area: x = 1920 + (1760 - 1280) / 2 = 2160, y = (1200 - 720) / 2 =
        // 240.
        QTest::newRow("pointer on secondary") << QPoint(2000, 50) << QRect(2160, 240, 1280, 720);
        QTest::newRow("pointer on no screen") << QPoint(-500, -500) << QRect(320, 160, 1280, 720);
    }

    void windowPlacement()
    {
        QFETCH(QPoint, pointer);
        QFETCH(QRect, expected);
        const QList<QRect> areas {QRect(1920, 0, 1760, 1200), QRect(0, 0, 1920, 1040)};
        // An index into areas. The primary is not the first entry, so falling back to the first
        // area instead of the primary would fail the "pointer on no screen" row.
        const int primary = 1;
        QCOMPARE(WindowSetup::centredGeometry(QSize(1280, 720), areas, primary, pointer), expected);
    }

    void initialSizeFitsTheScreenButNotBelowTheMinimum_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("large") << QRect(0, 0, 2560, 1400) << QSize(1280, 720);
        QTest::newRow("narrow") << QRect(0, 0, 1024, 700) << QSize(1024, 700);
        // The minimum wins over the available area, so the window may be larger than the screen;
        // in the row above, width and height are each cut to fit.
        QTest::newRow("tiny") << QRect(0, 0, 800, 500) << QSize(900, 600);
    }

    void initialSizeFitsTheScreenButNotBelowTheMinimum()
    {
        QFETCH(QRect, available);
        QFETCH(QSize, expected);
        QCOMPARE(WindowSetup::initialSize(available), expected);
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
