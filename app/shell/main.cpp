#include "common/termination.h"
#include "platform/desktop/parent_console.h"
#include "platform/desktop/single_instance.h"
#include "platform/desktop/window_setup.h"
#include "platform/runtime/service_registry.h"
#include "platform/runtime/startup_trace.h"
#include "process/tunnel_process.h"
#include "screens/host_info_view_model.h"
#include "shell/desktop_shell.h"
#include "shell/register.h"

#include <QApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

#ifdef VANTORELLE_TEST_HOOKS
#include "automation_server.h"
#endif

Q_IMPORT_QML_PLUGIN(VantorellePlugin)

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    ParentConsole::attach();
#endif
    // A QApplication for the tray icon and its menu, which Qt builds from widgets.
    QApplication app(argc, argv);
    // Declared first so that it outlives the engine: a request while the app winds down still
    // takes the polite path instead of the signal's default.
    TerminationNotifier termination(TerminationNotifier::Interrupt | TerminationNotifier::Terminate
        | TerminationNotifier::Hangup);
    QGuiApplication::setOrganizationName(QStringLiteral("Vantorelle"));
    QGuiApplication::setApplicationName(QStringLiteral("Vantorelle"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vantorelle"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // A second launch by the same user only brings the first one's window to the front.
    SingleInstance instance;
    if (!instance.claim())
        return 0;

    ServiceRegister::setup();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Vantorelle/shell/MyApp.qml")));
    auto *window = engine.rootObjects().isEmpty()
        ? nullptr
        : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    // The root starts hidden so that it first appears with its final size and place.
    WindowSetup::apply(window);
    StartupTrace::markNextFrame(window, QStringLiteral("first-frame"));
    StartupTrace::followPages(window, window->property("navigator").value<QObject *>());
    window->show();
    instance.serve(window);
    // The tray comes after the first frame, so the window does not wait for the widget style.
    std::unique_ptr<DesktopShell> desktop;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [&desktop, window] {
            if (desktop)
                return;
            desktop = std::make_unique<DesktopShell>(
                ServiceRegistry::instance().get<HostInfoViewModel>(), window,
                [] { TunnelProcess::exitApp(); });
        },
        Qt::QueuedConnection);
    // Ending by a signal takes the same path as closing the window, so the backend ends too.
    QObject::connect(&termination, &TerminationNotifier::terminationRequested, window,
        [window] { window->close(); });
    if (QString error; !termination.install(&error))
        qWarning("%s; termination signals end the app at once", qPrintable(error));
#ifdef VANTORELLE_TEST_HOOKS
    AutomationServer automation(window);
    if (const QString socket = qEnvironmentVariable("VANTORELLE_AUTOMATION_SOCKET");
        !socket.isEmpty())
        automation.listen(socket);
#endif
    return QApplication::exec();
}
