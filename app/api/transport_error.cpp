/*
 * Builds the failure object of a control-API request and the English text that goes with it. An
 * instance just stores what it is given: a kind, and optionally a message, the reply and the text
 * of an underlying cause. The static message builders don't touch an instance, so a caller makes
 * the text first and passes it to the constructor, and toString() later joins kind, message and
 * cause into one string. The attached reply is not part of that string and has to be read through
 * its accessor.
 */
#include "api/transport_error.h"

// The optionals are taken by value and moved into the members, so a caller passing temporaries
// pays for no extra copy.
TransportError::TransportError(Kind kind, std::optional<QString> message,
    std::optional<TransportReply> reply, std::optional<QString> cause)
    : m_kind(kind)
    , m_message(std::move(message))
    , m_reply(std::move(reply))
    , m_cause(std::move(cause))
{ }

QString TransportError::kindText(Kind kind)
{
    // There is no default label, so a compiler with switch warnings on can point out a newly added
    // Kind. The return after the switch covers a value outside the enumeration.
    switch (kind) {
    case Kind::ConnectionTimeout:
        return QStringLiteral("connection timeout");
    case Kind::SendTimeout:
        return QStringLiteral("send timeout");
    case Kind::ReceiveTimeout:
        return QStringLiteral("receive timeout");
    case Kind::BadCertificate:
        return QStringLiteral("bad certificate");
    case Kind::BadResponse:
        return QStringLiteral("bad response");
    case Kind::Cancelled:
        return QStringLiteral("request cancelled");
    case Kind::ConnectionError:
        return QStringLiteral("connection error");
    case Kind::Unknown:
        return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

QString TransportError::toString() const
{
    // A missing message prints as the word null, while a missing cause adds nothing. A
    // ConnectionError with message "m" and cause "c" gives "TransportError [connection error]: m",
    // then "Error: c" on a second line.
    QString text = QStringLiteral("TransportError [") + kindText(m_kind) + QStringLiteral("]: ")
        + (m_message ? *m_message : QStringLiteral("null"));
    if (m_cause)
        text += QStringLiteral("\nError: ") + *m_cause;
    return text;
}

QString TransportError::connectionErrorMessage(const QString &osText)
{
    // The text that follows osText starts with a space but no punctuation, so osText should end
    // its own sentence.
    return QStringLiteral("The connection errored: ") + osText
        + QStringLiteral(" This indicates an error which most likely cannot be solved by the "
                         "library.");
}

QString TransportError::statusMeaning(int statusCode)
{
    // Each test takes its lower bound in and leaves its upper bound out: 404 passes 400..499 and
    // reads as a client error, 500 already counts as a server error.
    if (statusCode >= 100 && statusCode < 200)
        return QStringLiteral("This is an informational response - the request was received, "
                              "continuing processing");
    if (statusCode >= 300 && statusCode < 400)
        return QStringLiteral(
            "Redirection: further action needs to be taken in order to complete the request");
    if (statusCode >= 400 && statusCode < 500)
        return QStringLiteral(
            "Client error - the request contains bad syntax or cannot be fulfilled");
    if (statusCode >= 500 && statusCode < 600)
        return QStringLiteral(
            "Server error - the server failed to fulfil an apparently valid request");
    return QStringLiteral("A response with a status code that is not within the range of "
                          "inclusive 100 to exclusive 600is a non-standard response, possibly "
                          "due to the server's software");
}

QString TransportError::badResponseMessage(int statusCode)
{
    const QString code = QString::number(statusCode);
    // The code appears twice, in the first line and in front of its meaning. Each line ends with a
    // newline, the last one too, so text appended by a caller starts on a line of its own.
    return QStringLiteral("This exception was thrown because the response has a status code of ")
        + code
        + QStringLiteral(" and validateStatus was configured to throw for this status code.\n")
        + QStringLiteral("The status code of ") + code
        + QStringLiteral(" has the following meaning: \"") + statusMeaning(statusCode)
        + QStringLiteral("\"\n")
        + QStringLiteral("Read more about status codes at "
                         "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status\n")
        + QStringLiteral("In order to resolve this exception you typically have either to verify "
                         "and fix your request code or you have to fix the server code.\n");
}

QString TransportError::connectionTimeoutMessage(std::chrono::milliseconds limit)
{
    // The count is in milliseconds whatever unit the caller used, because chrono converts on the
    // way in: 30 seconds prints as 30000 ms.
    return QStringLiteral("The connection attempt took longer than %1 ms and was aborted.")
        .arg(limit.count());
}

QString TransportError::receiveTimeoutMessage(std::chrono::milliseconds limit)
{
    return QStringLiteral("The server did not answer within %1 ms, so the request was aborted.")
        .arg(limit.count());
}

QString TransportError::cancelledMessage()
{
    return QStringLiteral("The request was cancelled.");
}
