#pragma once

// A test of something that ends the whole process ("Exit", "Exit App") cannot let it end the
// test runner: it runs one of its own test functions again in a child process, which must end
// right where the app ends it, with exit code 0, after printing a marker and before QTest could
// print its totals.

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

namespace ExitChild {

// In the parent: runs the test function `function` in a child with `variable` set, and checks
// that the child ended itself cleanly after `marker`.
inline void expectEndsAfter(const char *function, const char *variable, const char *marker)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(variable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(function)});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(120000));
    const QByteArray out = child.readAllStandardOutput() + child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, out.constData());
    QVERIFY2(out.contains(marker), out.constData());
    QVERIFY2(!out.contains("Totals:"), out.constData());
}

} // namespace ExitChild
