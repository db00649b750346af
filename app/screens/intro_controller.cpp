/*
 * Runs the start-up sequence once: it starts the backend, registers its stop with the app's
 * lifecycle, probes the host status and emits one of two navigation signals. Any reply navigates
 * at once, while an exception is logged and leads to the host start screen by way of the next
 * frame. If the controller is destroyed during the probe, neither signal is emitted.
 */
#include "screens/intro_controller.h"

#include "api/host_api.h"
#include "api/transport_error.h"
#include "common/console.h"
#include "platform/runtime/service_registry.h"
#include "process/tunnel_process.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace {

constexpr qint64 kSuccess = 2000;

QString transportErrorLine(const TransportError &error)
{
    static const QString null = QStringLiteral("null");
    switch (error.kind()) {
    case TransportError::Kind::ConnectionTimeout:
        return QStringLiteral("Connection Timeout");
    case TransportError::Kind::SendTimeout:
        return QStringLiteral("Send Timeout");
    case TransportError::Kind::ReceiveTimeout:
        return QStringLiteral("Receive Timeout");
    // Missing parts are written as "null": status code 404 without a text gives "Server error: 404
    // - null", and no reply at all gives "Server error: null - null".
    case TransportError::Kind::BadResponse: {
        const std::optional<TransportReply> &reply = error.reply();
        return QStringLiteral("Server error: %1 - %2")
            .arg(reply ? QString::number(reply->statusCode) : null,
                reply ? reply->statusText.value_or(null) : null);
    }
    case TransportError::Kind::Cancelled:
        return QStringLiteral("Request to API server was cancelled");
    // These kinds have no wording of their own and share the general line below, which carries the
    // error's message.
    case TransportError::Kind::BadCertificate:
    case TransportError::Kind::ConnectionError:
    case TransportError::Kind::Unknown:
        break;
    }
    return QStringLiteral("Unexpected error: ") + error.message().value_or(null);
}

} // namespace

IntroController::IntroController(QObject *parent)
    : QObject(parent)
{
    try {
        m_hostApi = &ServiceRegistry::instance().get<HostApi>();
    } catch (...) {
        // Reported by the probe, which then opens the host start screen.
        m_lookupFailure = failureText(std::current_exception());
    }
}

void IntroController::start(QQuickItem *page)
{
    if (m_started)
        return;
    m_started = true;
    m_page = page;
    TunnelProcess::startBackendProcess();
    AppLifecycle::addObserver(new LifecycleEventHandler(&TunnelProcess::stopBackendProcess));
    // The task is dropped, not awaited: the coroutine goes on by itself and handles its own
    // failures.
    getHostStatus();
}

QCoro::Task<void> IntroController::getHostStatus()
{
    const QPointer<IntroController> self(this);
    try {
        // Only the fresh backend may answer: one left from an earlier run is being killed.
        QCoro::Task<void> killStep = TunnelProcess::killStepEnded();
        co_await killStep;
        if (!self)
            co_return;
        // Caught by the catch-all below, so a failed lookup is logged and routed like any other
        // failure.
        if (!m_hostApi)
            throw AppException(m_lookupFailure);
        QCoro::Task<StatusResponse> probing = m_hostApi->getHostStatus();
        const StatusResponse reply = co_await probing;
        if (!self)
            co_return;
        // A reply without data or without a status counts as -1. So a success code with status 0
        // opens the host info screen, while the same code with no status opens host start.
        const qint64 status
            = reply.code == kSuccess && reply.data ? reply.data->status.value_or(-1) : -1;
        if (reply.code == kSuccess && status >= 0)
            emit navigateToHostInfo();
        else
            emit navigateToHostStart();
    } catch (const TransportError &error) {
        // Logging uses no member, so the failure is written even when the controller is gone; only
        // the navigation needs it.
        Console::line(transportErrorLine(error));
        if (self)
            navigateToHostStartView();
    } catch (...) {
        if (self)
            navigateToHostStartView();
        Console::line(QStringLiteral("Unknown error: ") + failureText(std::current_exception()));
    }
}

void IntroController::navigateToHostStartView()
{
    // m_page turns null when the page is destroyed, which is handled like a page without a window.
    QQuickWindow *window = m_page ? m_page->window() : nullptr;
    if (!window) {
        // Without a window no frame comes; go on at the next turn of the event loop.
        QMetaObject::invokeMethod(
            this, &IntroController::navigateToHostStart, Qt::QueuedConnection);
        return;
    }
    // The render thread may swap the frame: the connection queues to this object's thread.
    connect(window, &QQuickWindow::frameSwapped, this, &IntroController::navigateToHostStart,
        Qt::SingleShotConnection);
}
