// A small app for the tests that must watch a whole process end:
//   detach <dir>        starts the backend found in <dir> and returns from main
//   exit <dir|-> <ini>  starts the backend (unless "-"), stores a preference, calls exitApp
//   qml-exit <dir> <ini> the same, with the exit called from QML as TunnelProcess.exitApp()
//   no-proc <dir>       starts the backend with an empty /proc (a private mount; needs root)
//   window <dir>        shows a window, starts the backend, registers the lifecycle observer
//                       and closes the window
// Each writes "pid <n>" (or "pid none") once the backend's start has ended.
#include "common/console.h"
#include "platform/stores/shutdown.h"
#include "process/tunnel_process.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSettings>
#include <QTimer>
#include <QWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstring>
#include <sched.h>
#include <sys/mount.h>

Q_IMPORT_QML_PLUGIN(VantorellePlugin)

namespace {

void startBackend(const QString &dir)
{
    TunnelProcess::setSearchDirForTesting(dir);
    QCoro::waitFor(TunnelProcess::startBackendProcess());
    const std::optional<qint64> pid = TunnelProcess::backendPid();
    Console::line(QStringLiteral("pid ") + (pid ? QString::number(*pid) : QStringLiteral("none")));
}

} // namespace

int main(int argc, char *argv[])
{
    // Before any thread starts: a process with threads cannot take a mount namespace of its own.
    bool privateMount = false;
    if (argc > 1 && std::strcmp(argv[1], "no-proc") == 0) {
        privateMount = ::unshare(CLONE_NEWNS) == 0
            && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
    }
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString mode = args.value(1);

    if (mode == QLatin1String("detach") && args.size() == 3) {
        startBackend(args[2]);
        return 0;
    }

    const bool fromQml = mode == QLatin1String("qml-exit");
    if ((mode == QLatin1String("exit") || fromQml) && args.size() == 4) {
        // Never deleted: only the flush hook can bring the value to the disk.
        auto *settings = new QSettings(args[3], QSettings::IniFormat);
        Shutdown::addFlushHook([settings](QDeadlineTimer) { settings->sync(); });
        if (args[2] != QLatin1String("-"))
            startBackend(args[2]);
        else
            Console::line(QStringLiteral("pid none"));
        settings->setValue(QStringLiteral("host.rememberMe"), true);
        if (!fromQml)
            TunnelProcess::exitApp();
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQml\nimport Vantorelle\n"
                          "QtObject { Component.onCompleted: TunnelProcess.exitApp() }",
            QUrl());
        std::unique_ptr<QObject> object(component.create());
        Console::line(component.errorString());
        return 3; // not reached when the exit works
    }

    if (mode == QLatin1String("no-proc") && args.size() == 3) {
        if (!privateMount) {
            Console::line(QStringLiteral("no private mount"));
            return 4;
        }
        startBackend(args[2]);
        return 0;
    }

    if (mode == QLatin1String("window") && args.size() == 3) {
        QWindow window;
        window.resize(200, 100);
        window.show();
        AppLifecycle::addObserver(new LifecycleEventHandler(&TunnelProcess::stopBackendProcess));
        startBackend(args[2]);
        QTimer::singleShot(0, &window, &QWindow::close);
        return QGuiApplication::exec();
    }

    Console::line(QStringLiteral("usage: tunnel_child detach|exit|window ..."));
    return 2;
}
