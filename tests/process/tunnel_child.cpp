// A small app for the tests that must watch a whole process end:
//   detach <dir>        starts the backend found in <dir> and returns from main
//   exit <dir|-> <ini>  starts the backend (unless "-"), stores a preference, calls exitApp
//   qml-exit <dir> <ini> the same, with the exit called from QML as TunnelProcess.exitApp()
//   window <dir>        shows a window, starts the backend, registers the lifecycle observer
//                       and closes the window
// Each writes "pid <n>" (or "pid none") once the backend's start has ended.
#include "platform/console.h"
#include "platform/shutdown.h"
#include "process/tunnel_process.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSettings>
#include <QTimer>
#include <QWindow>
#include <QtQml/qqmlextensionplugin.h>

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
