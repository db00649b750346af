/*
 * Checks how a list model turns a whole new client list into small row changes. Lists are written
 * as short text that parse turns into a ClientMap, SignalLog records the change signals the model
 * sends, and rowsOf reads the rows back through the model's roles. A table of cases pins the
 * signals of one update from a known start, persistent indexes follow rows through a reorder, and
 * a seeded random run lets Qt's model tester watch many updates in a row.
 */
#include "screens/client_list_model.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QRandomGenerator>
#include <QTest>

Q_DECLARE_METATYPE(ClientMap)

namespace {
// "a:1 b:2" -> {{"a",1},{"b",2}}
ClientMap parse(const QString &text)
{
    ClientMap map;
    // Skipping empty parts makes "" an empty map; otherwise it would yield one part without a
    // colon, and parts[1] below would not exist.
    for (const QString &entry : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        // Every entry needs a colon, as parts[1] is read unchecked. An ID with a space or a colon
        // in it cannot be written in this notation.
        map.append({parts[0], parts[1].toLongLong()});
    }
    return map;
}

// Every change signal of the model, in order, as short text.
class SignalLog
{
public:
    // The lambdas hold a pointer to the log while the connections live as long as the model, so
    // the model must not change once its log is gone.
    explicit SignalLog(QAbstractItemModel *model)
    {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, model,
            [this](const QModelIndex &, int first, int last) {
                lines << QStringLiteral("insert %1-%2").arg(first).arg(last);
            });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, model,
            [this](const QModelIndex &, int first, int last) {
                lines << QStringLiteral("remove %1-%2").arg(first).arg(last);
            });
        QObject::connect(model, &QAbstractItemModel::rowsMoved, model,
            [this](const QModelIndex &, int first, int, const QModelIndex &, int to) {
                // The target is the row in the numbering before the move: for "a b" to "b a" the
                // log reads "move 1>0". Just the first moved row is noted, not how many moved.
                lines << QStringLiteral("move %1>%2").arg(first).arg(to);
            });
        QObject::connect(model, &QAbstractItemModel::dataChanged, model,
            [this](const QModelIndex &a, const QModelIndex &b, const QList<int> &roles) {
                lines << QStringLiteral("data %1-%2").arg(a.row()).arg(b.row());
                // Overwritten by each dataChanged, so it holds the roles of the latest one and
                // stays empty when no count changed.
                rolesSeen = roles;
            });
        QObject::connect(model, &QAbstractItemModel::modelReset, model,
            [this] { lines << QStringLiteral("reset"); });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, model,
            [this] { lines << QStringLiteral("layout"); });
    }
    QStringList lines;
    QList<int> rolesSeen;
};

// Goes through index() and data() as a view does, so a comparison with the parsed map checks row
// order, IDs and counts together.
ClientMap rowsOf(const ClientListModel &model)
{
    ClientMap map;
    for (int i = 0; i < model.rowCount(); ++i) {
        const QModelIndex index = model.index(i);
        map.append({model.data(index, ClientListModel::ClientIdRole).toString(),
            model.data(index, ClientListModel::CountRole).toLongLong()});
    }
    return map;
}
} // namespace

class TestClientListModel : public QObject
{
    Q_OBJECT

private slots:
    void rolesAndData()
    {
        ClientListModel model;
        // The count is 2^53 + 1; a detour through a double would turn it into 9007199254740992.
        model.update({{QStringLiteral("peer-1"), 9007199254740993LL}});
        const QHash<int, QByteArray> names = model.roleNames();
        QCOMPARE(names.value(ClientListModel::ClientIdRole), QByteArray("clientId"));
        QCOMPARE(names.value(ClientListModel::CountRole), QByteArray("count"));
        const QModelIndex row = model.index(0);
        QCOMPARE(model.data(row, ClientListModel::ClientIdRole).toString(), u"peer-1");
        QCOMPARE(model.data(row, ClientListModel::CountRole).toLongLong(), 9007199254740993LL);
        // Exact beyond 2^53, where a JS number would round.
        QCOMPARE(model.data(row, ClientListModel::CountTextRole).toString(), u"9007199254740993");
        // With one client there is no row 1, and data() has to answer an invalid value for it.
        QVERIFY(!model.data(model.index(1), ClientListModel::ClientIdRole).isValid());
    }

    void updatesInPlace_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("equal content: nothing") << "a:1 b:2"
                                                << "a:1 b:2" << QStringList {};
        // b and d change, c between them does not: one signal spans the first to the last changed
        // row, 1 to 3, instead of one for each row.
        QTest::newRow("counts change: one span") << "a:1 b:2 c:3 d:4"
                                                 << "a:1 b:5 c:3 d:7" << QStringList {"data 1-3"};
        QTest::newRow("from empty") << ""
                                    << "a:1 b:2" << QStringList {"insert 0-1"};
        QTest::newRow("to empty") << "a:1 b:2 c:3"
                                  << "" << QStringList {"remove 0-2"};
        QTest::newRow("append") << "a:1 b:2"
                                << "a:1 b:2 c:3" << QStringList {"insert 2-2"};
        QTest::newRow("insert in the middle") << "a:1 d:4"
                                              << "a:1 b:2 c:3 d:4" << QStringList {"insert 1-2"};
        QTest::newRow("remove from the middle") << "a:1 b:2 c:3 d:4"
                                                << "a:1 d:4" << QStringList {"remove 1-2"};
        // Removing from the end keeps the lower row numbers valid: d goes from row 3 first, then b
        // is still at row 1.
        QTest::newRow("remove two runs, from the end")
            << "a:1 b:2 c:3 d:4 e:5"
            << "a:1 c:3 e:5" << QStringList {"remove 3-3", "remove 1-1"};
        // Row numbers are those at the time of each signal: once b is gone, c sits at row 1 and
        // gets the new count, then x goes in at row 2.
        QTest::newRow("remove, insert and change")
            << "a:1 b:2 c:3"
            << "a:1 c:9 x:1" << QStringList {"remove 1-1", "data 1-1", "insert 2-2"};
        QTest::newRow("swap moves one row") << "a:1 b:2"
                                            << "b:2 a:1" << QStringList {"move 1>0"};
        // Moving c to the top gives c, a, b, so the changed count of a is reported at row 1, its
        // place after the move.
        QTest::newRow("reorder with a changed count")
            << "a:1 b:2 c:3"
            << "c:3 a:5 b:2" << QStringList {"move 2>0", "data 1-1"};
        QTest::newRow("replace all") << "a:1 b:2"
                                     << "x:1 y:2" << QStringList {"remove 0-1", "insert 0-1"};
    }

    void updatesInPlace()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QStringList, expected);
        ClientListModel model;
        model.update(parse(before));
        QAbstractItemModelTester tester(
            &model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Attached after the first update, so the log holds the signals of the second one alone.
        SignalLog log(&model);
        model.update(parse(after));
        QCOMPARE(log.lines, expected);
        QCOMPARE(rowsOf(model), parse(after));
        // The text role is derived from the count, so a change has to name both roles or a view
        // showing the text would keep the old one.
        if (!log.rolesSeen.isEmpty()) {
            QCOMPARE(log.rolesSeen,
                (QList<int> {ClientListModel::CountRole, ClientListModel::CountTextRole}));
        }
    }

    // A row that survives an update stays the same row (what keeps a delegate and its selection).
    void survivingRowsKeepTheirIdentity()
    {
        ClientListModel model;
        model.update(parse("a:1 b:2 c:3 d:4"));
        QPersistentModelIndex c(model.index(2));
        QPersistentModelIndex b(model.index(1));
        // Here d goes, x comes in at the top and c passes a and b, which leaves c at row 1 and b
        // at row 3 with its new count.
        model.update(parse("x:1 c:3 a:1 b:8"));
        QVERIFY(c.isValid() && b.isValid());
        QCOMPARE(c.row(), 1);
        QCOMPARE(b.row(), 3);
        QCOMPARE(c.data(ClientListModel::ClientIdRole).toString(), u"c");
        QCOMPARE(b.data(ClientListModel::CountRole).toLongLong(), 8);
        model.update(parse("a:1"));
        QVERIFY(!c.isValid());
        QVERIFY(!b.isValid());
    }

    // The tester checks every signal against the model's state over many random updates,
    // duplicates included (a map decoded elsewhere could in principle repeat an ID).
    void randomSequenceUnderTheTester()
    {
        ClientListModel model;
        QAbstractItemModelTester tester(
            &model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        SignalLog log(&model);
        // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
        QRandomGenerator random(20261215);
        for (int round = 0; round < 400; ++round) {
            ClientMap next;
            // Up to 13 entries are drawn from 12 IDs, c0 to c11, so repeats are common and certain
            // at 13. Counts of 0 to 2 make both kept and changed counts likely.
            const int size = random.bounded(0, 14);
            for (int i = 0; i < size; ++i) {
                next.append({QStringLiteral("c%1").arg(random.bounded(0, 12)),
                    qint64(random.bounded(0, 3))});
            }
            model.update(next);
            QCOMPARE(rowsOf(model), next);
            // A failure the tester reports does not leave this function by itself; without this
            // check the remaining rounds would run on and bury the first report.
            if (QTest::currentTestFailed())
                return;
        }
        // A reset would drop every persistent index, and with it the row identity tested above, so
        // even the updates with repeated IDs must do with row changes.
        QVERIFY(!log.lines.contains(QStringLiteral("reset")));
        QVERIFY(!log.lines.contains(QStringLiteral("layout")));
    }
};

QTEST_GUILESS_MAIN(TestClientListModel)
#include "tst_client_list_model.moc"
