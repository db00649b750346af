#pragma once

#include "common/json.h"
#include "platform/runtime/app_exception.h"

#include <QList>
#include <QPair>
#include <chrono>
#include <optional>

// The reply that came with a bad-response failure.
struct TransportReply
{
    int statusCode = 0;
    std::optional<QString> statusText;
    QList<QPair<QByteArray, QByteArray>> headers;
    JsonValue body; // decoded by content type; null when empty
};

// A control-API request that did not end in an accepted reply.
class TransportError : public Failure
{
public:
    enum class Kind {
        ConnectionTimeout,
        SendTimeout,
        ReceiveTimeout,
        BadCertificate,
        BadResponse,
        Cancelled,
        ConnectionError,
        Unknown,
    };

    TransportError(Kind kind, std::optional<QString> message,
        std::optional<TransportReply> reply = std::nullopt,
        std::optional<QString> cause = std::nullopt);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::optional<QString> &message() const { return m_message; }
    [[nodiscard]] const std::optional<TransportReply> &reply() const { return m_reply; }
    // The underlying failure's own text, when there is one.
    [[nodiscard]] const std::optional<QString> &cause() const { return m_cause; }

    // "connection timeout", "bad response", "request cancelled", ...
    [[nodiscard]] static QString kindText(Kind kind);
    // "TransportError [kind]: message", then "\nError: cause" when a cause is attached.
    [[nodiscard]] QString toString() const override;

    // The messages by kind.
    [[nodiscard]] static QString connectionErrorMessage(const QString &osText);
    [[nodiscard]] static QString badResponseMessage(int statusCode);
    // The connect attempt outlasted limit (zero: the operating system gave up on its own).
    [[nodiscard]] static QString connectionTimeoutMessage(
        std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    // The server took the request but sent nothing within limit.
    [[nodiscard]] static QString receiveTimeoutMessage(std::chrono::milliseconds limit);
    [[nodiscard]] static QString cancelledMessage();
    // Line 2 of the bad-response message: what a status code class means.
    [[nodiscard]] static QString statusMeaning(int statusCode);

private:
    Kind m_kind;
    std::optional<QString> m_message;
    std::optional<TransportReply> m_reply;
    std::optional<QString> m_cause;
};
