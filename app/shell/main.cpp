#include "common/termination.h"
#include "platform/startup_trace.h"
#include "platform/window_setup.h"
#include "shell/register.h"

#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#ifdef VANTORELLE_TEST_HOOKS
#include "automation_server.h"
#endif

Q_IMPORT_QML_PLUGIN(VantorellePlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // Declared first so that it outlives the engine: a request while the app winds down still
    // takes the polite path instead of the signal's default.
    TerminationNotifier termination(TerminationNotifier::Interrupt | TerminationNotifier::Terminate
        | TerminationNotifier::Hangup);
    QGuiApplication::setOrganizationName(QStringLiteral("Vantorelle"));
    QGuiApplication::setApplicationName(QStringLiteral("Vantorelle"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vantorelle"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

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
    return QGuiApplication::exec();
}
