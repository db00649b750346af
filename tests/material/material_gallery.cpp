// Renders the control gallery in a few states to PNG files: material_gallery /tmp/gallery
// writes /tmp/gallery-0.png ... /tmp/gallery-4.png, each with a -zoom.png of the small controls.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

// A static QML plugin needs this reference to be linked in and registered; without it the import
// of its module could not be resolved.
Q_IMPORT_QML_PLUGIN(VantorellePlugin)

int main(int argc, char *argv[])
{
    // A platform chosen by the caller wins. The variable has to be set before the application
    // object, which reads it when it is built.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QGuiApplication app(argc, argv);
    const QString prefix
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/gallery");

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl::fromLocalFile(QStringLiteral(GALLERY_QML)));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;

    int stage = 0;
    QTimer timer;
    // Each tick grabs the current stage and then asks for the next, so a new state has 400 ms to
    // settle before its picture is taken.
    timer.setInterval(400);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const QString file = QStringLiteral("%1-%2.png").arg(prefix).arg(stage);
        const QImage image = window->grabWindow();
        image.save(file);
        // The small controls three times as large, pixel for pixel.
        image.copy(0, 230, 520, 200)
            .scaled(1560, 600, Qt::IgnoreAspectRatio, Qt::FastTransformation)
            .save(QStringLiteral("%1-%2-zoom.png").arg(prefix).arg(stage));
        std::printf("%s\n", qPrintable(file));
        // Counted up after the grab: stages 0 to 4 are saved, and the fifth tick quits instead of
        // asking for stage 5.
        if (++stage > 4) {
            QGuiApplication::quit();
            return;
        }
        // Untyped parameters of a QML function are passed as QVariant.
        QMetaObject::invokeMethod(window, "stage", Q_ARG(QVariant, stage));
    });
    timer.start();
    return QGuiApplication::exec();
}
