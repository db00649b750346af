// The floor of the start-up and memory benchmarks: a minimal Qt Quick window that shows one
// text, with the app's start-up trace (VANTORELLE_STARTUP_TRACE=1 writes "first-frame").
#include "platform/runtime/startup_trace.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/BenchFloor/floor.qml")));
    auto *window = engine.rootObjects().isEmpty()
        ? nullptr
        : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    StartupTrace::markNextFrame(window, QStringLiteral("first-frame"));
    window->show();
    return QGuiApplication::exec();
}
