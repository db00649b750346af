#include "api/control_access.h"

#include "api/transport_error.h"
#include "platform/listener_owner.h"

#include <QHostAddress>
#include <QRandomGenerator>

#include <array>

namespace {

QByteArray freshSecret()
{
    std::array<quint32, 8> words;
    QRandomGenerator::system()->generate(words.begin(), words.end());
    return QByteArray(reinterpret_cast<const char *>(words.data()), sizeof words).toHex();
}

QByteArray &currentSecret()
{
    static QByteArray secret = freshSecret();
    return secret;
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

QByteArray ControlAccess::secret()
{
    return currentSecret();
}

void ControlAccess::renewSecret()
{
    currentSecret() = freshSecret();
}

void ControlAccess::setSecretForTesting(QByteArray secret)
{
    currentSecret() = std::move(secret);
}

QByteArray ControlAccess::authorization()
{
    return QByteArrayLiteral("Bearer ") + currentSecret();
}

void ControlAccess::checkListener(const QUrl &url)
{
    if (!isLoopbackHost(url.host()))
        return;
    const quint16 port = quint16(url.port(80));
    const ListenerOwner::Finding found = ListenerOwner::ofLoopbackPort(port);
    const QString where = QStringLiteral("127.0.0.1:%1").arg(port);
    switch (found.kind) {
    case ListenerOwner::Finding::Kind::Nothing:
    case ListenerOwner::Finding::Kind::Own:
        return;
    case ListenerOwner::Finding::Kind::Foreign:
        throw TransportError(TransportError::Kind::BadCertificate,
            QStringLiteral("The listener on %1 is not this user's backend: it belongs to %2. "
                           "Nothing was sent to it.")
                .arg(where, found.detail));
    case ListenerOwner::Finding::Kind::Unknown:
        throw TransportError(TransportError::Kind::BadCertificate,
            QStringLiteral("The listener on %1 is not known to be this user's backend (%2), so "
                           "nothing was sent to it.")
                .arg(where, found.detail));
    }
}
