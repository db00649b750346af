// The termination notifier in this very process: a requested signal arrives on the event loop
// under its name, a signal not asked for keeps its disposition, and the handlers go with the
// notifier.
#include "common/termination.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

namespace {
// The null new action makes this a pure query, so checking a signal never changes how it is
// handled. An ignored signal counts as not default.
bool hasDefaultAction(int number)
{
    struct sigaction current = {};
    ::sigaction(number, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}
} // namespace

class TestTermination : public QObject
{
    Q_OBJECT

private slots:
    void requestedSignalsArriveByName_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("name");
        // The enum and signal values are cast to int because the fetched type must match the
        // column's.
        QTest::newRow("SIGTERM") << int(TerminationNotifier::Terminate) << int(SIGTERM)
                                 << QStringLiteral("SIGTERM");
        QTest::newRow("SIGINT") << int(TerminationNotifier::Interrupt) << int(SIGINT)
                                << QStringLiteral("SIGINT");
        QTest::newRow("SIGHUP") << int(TerminationNotifier::Hangup) << int(SIGHUP)
                                << QStringLiteral("SIGHUP");
    }

    void requestedSignalsArriveByName()
    {
        QFETCH(int, request);
        QFETCH(int, number);
        QFETCH(QString, name);
        {
            // The inner block ends the notifier's life before the last check, which needs its
            // handlers gone.
            TerminationNotifier notifier {TerminationNotifier::Requests(request)};
            QString error;
            QVERIFY2(notifier.install(&error), qPrintable(error));
            QSignalSpy spy(&notifier, &TerminationNotifier::terminationRequested);
            // This has to hold before raising: under the default action the signal would end the
            // test process itself.
            QVERIFY(!hasDefaultAction(number));
            ::raise(number);
            ::raise(number);
            // Both signals are raised before the event loop runs again, so two entries show that
            // pending ones are not merged into one.
            QTRY_COMPARE(spy.size(), 2);
            QCOMPARE(spy.at(0).at(0).toString(), name);
            QCOMPARE(spy.at(1).at(0).toString(), name);
        }
        QVERIFY(hasDefaultAction(number));
    }

    void signalsNotAskedForAreLeftAlone()
    {
        TerminationNotifier notifier {TerminationNotifier::Terminate};
        QString error;
        QVERIFY2(notifier.install(&error), qPrintable(error));
        QVERIFY(!hasDefaultAction(SIGTERM));
        // This relies on the process starting with default actions; a SIGHUP inherited as ignored,
        // as under nohup, fails the next check.
        QVERIFY(hasDefaultAction(SIGINT));
        QVERIFY(hasDefaultAction(SIGHUP));
    }
};

QTEST_GUILESS_MAIN(TestTermination)
#include "tst_termination.moc"
