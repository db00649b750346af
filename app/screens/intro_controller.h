#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class HostApi;

// The work of the start-up page: replaces the backend, watches for the window going away,
// asks the backend whether the host service runs and tells the page where to go.
class IntroController : public QObject
{
    Q_OBJECT
    QML_ELEMENT

public:
    explicit IntroController(QObject *parent = nullptr);

    // The first-shown steps; only the first call does anything. `page` is the page whose
    // window's frames time the deferred navigation.
    Q_INVOKABLE void start(QQuickItem *page);

    // The status probe and the routing; never fails.
    QCoro::Task<void> getHostStatus();

signals:
    void navigateToHostInfo();
    void navigateToHostStart();

private:
    // Asks for the host start screen right after the next frame has been drawn.
    void navigateToHostStartView();

    HostApi *m_hostApi = nullptr;
    QString m_lookupFailure;
    QPointer<QQuickItem> m_page;
    bool m_started = false;
};
