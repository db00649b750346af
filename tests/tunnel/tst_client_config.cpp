// vantorelle-connect's --config file: what it takes, what it turns away, and that options win.
#include "client_config.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Tests the config file at two levels: parses() feeds texts straight to ClientConfig::parse and
// checks one value or the error, row by row, while optionsWinOverTheFile() starts the built tool
// with a real file and judges it by exit code and standard error.
class TestClientConfig : public QObject
{
    Q_OBJECT

private slots:
    void parses_data();
    void parses();
    void optionsWinOverTheFile();
};

// A row fills either expected or why. parses() branches on why: empty means the text must be
// accepted and key must hold expected, otherwise parsing must fail with a message that begins with
// why.
void TestClientConfig::parses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // empty: the file is turned away
    QTest::addColumn<QString>("why");

    QTest::newRow("plain") << QByteArray("[client]\npeer = alice\n# a note\n") << "peer"
                           << "alice" << QString();
    // A relative file name is resolved against the config's folder and cleaned: /cfg and
    // sub/../p.pass give /cfg/p.pass.
    QTest::newRow("file beside it")
        << QByteArray("[client]\nrelay-password-file=sub/../p.pass\n") << "relay-password-file"
        << "/cfg/p.pass" << QString();
    QTest::newRow("absolute file")
        << QByteArray("[client]\nrendezvous-password-file=/etc/b\n") << "rendezvous-password-file"
        << "/etc/b" << QString();
    // An unknown key passes in a foreign section, whereas the "unknown" row shows the same kind of
    // key refused inside [client].
    QTest::newRow("other sections ignored")
        << QByteArray("[other]\nwhatever=1\n[client]\nrendezvous=mqtt://h:1883\n") << "rendezvous"
        << "mqtt://h:1883" << QString();
    QTest::newRow("a pairing code") << QByteArray("[client]\npairing-code=1234\n") << "peer"
                                    << QString() << "line 2: the pairing code does not go";
    QTest::newRow("unknown") << QByteArray("[client]\nhost=1.2.3.4:60704\n") << "peer" << QString()
                             << "line 2: unknown setting \"host\"";
    QTest::newRow("twice") << QByteArray("[client]\npeer=a\npeer=b\n") << "peer" << QString()
                           << "line 3: \"peer\" is given twice";
    QTest::newRow("no value") << QByteArray("[client]\npeer\n") << "peer" << QString()
                              << "line 2: expected key=value";
}

void TestClientConfig::parses()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QFETCH(QString, why);
    QString error;
    const auto values = ClientConfig::parse(text, QStringLiteral("/cfg"), &error);
    if (why.isEmpty()) {
        QVERIFY2(values, qPrintable(error));
        QCOMPARE(values->value(key), expected);
    } else {
        QVERIFY(!values);
        // Compares only the beginning, so the rest of a message may change without breaking the
        // rows.
        QVERIFY2(error.startsWith(why), qPrintable(error));
    }
}

// The real tool: the file's --host-less settings are read (a missing --peer would be a usage
// error) and the command line's broker wins; its malformed URL is what the tool complains of.
void TestClientConfig::optionsWinOverTheFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile ini(dir.filePath(QStringLiteral("client.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[client]\npeer=alice\nclient-id=laptop\nrendezvous=mqtt://127.0.0.1:1\n");
    // Closing writes out QFile's buffer; the tool, a separate process, could otherwise find the
    // file empty.
    ini.close();
    const auto run = [&](const QStringList &args) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The code goes in through the environment because the config file refuses one, as the "a
        // pairing code" row shows.
        env.insert(QStringLiteral("VANTORELLE_PAIRING_CODE"), QStringLiteral("x"));
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(VANTORELLE_CONNECT_EXE),
            QStringList {QStringLiteral("--config"), ini.fileName()} + args);
        // Gives the tool end of file on standard input, so a read there cannot wait for more.
        tool.closeWriteChannel();
        if (!tool.waitForFinished(30000))
            tool.kill();
        return QPair<int, QString>(tool.exitCode(), QString::fromUtf8(tool.readAllStandardError()));
    };
    const auto overridden = run({QStringLiteral("--rendezvous"), QStringLiteral("ftp://x")});
    // The file's broker URL is well formed, so a complaint about --rendezvous points to the ftp
    // URL from the command line.
    QCOMPARE(overridden.first, 2);
    QVERIFY2(
        overridden.second.contains(QLatin1String("--rendezvous:")), qPrintable(overridden.second));
    // --host goes straight there; the file's broker is not a conflict, a command line's is.
    const auto both = run({QStringLiteral("--host"), QStringLiteral("127.0.0.1:1"),
        QStringLiteral("--rendezvous"), QStringLiteral("mqtt://127.0.0.1:1")});
    QCOMPARE(both.first, 2);
    QVERIFY2(both.second.contains(QLatin1String("give either --host")), qPrintable(both.second));
}

// Supplies a main() with a QCoreApplication, enough for QProcess, so the test runs without a
// display.
QTEST_GUILESS_MAIN(TestClientConfig)
#include "tst_client_config.moc"
