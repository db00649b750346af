/*
 * Keeps one secret and one key pair for the whole process in function-local statics, each made on
 * first use and both replaced by renew(). Requests take the secret from authorization(), and a
 * backend gets both from backendEnvironment(). renew() has to come before that environment is
 * built, since a backend launched earlier still holds the old values.
 */
#include "api/control_access.h"

#include <QRandomGenerator>

#include <array>

namespace {

QByteArray freshSecret()
{
    std::array<quint32, 8> words;
    QRandomGenerator::system()->generate(words.begin(), words.end());
    // Eight 32-bit words are 32 bytes, which hex doubles to 64 plain characters that need no
    // escaping.
    return QByteArray(reinterpret_cast<const char *>(words.data()), sizeof words).toHex();
}

QByteArray &currentSecret()
{
    static QByteArray secret = freshSecret();
    return secret;
}

std::optional<ControlIdentity> &currentIdentity()
{
    static std::optional<ControlIdentity> identity;
    return identity;
}

} // namespace

QByteArray ControlAccess::secret()
{
    return currentSecret();
}

const ControlIdentity &ControlAccess::identity()
{
    std::optional<ControlIdentity> &identity = currentIdentity();
    if (!identity)
        identity = ControlIdentity::generate();
    return *identity;
}

void ControlAccess::renew()
{
    currentSecret() = freshSecret();
    currentIdentity() = ControlIdentity::generate();
}

void ControlAccess::setSecretForTesting(QByteArray secret)
{
    currentSecret() = std::move(secret);
}

QByteArray ControlAccess::authorization()
{
    return QByteArrayLiteral("Bearer ") + currentSecret();
}

QList<QPair<QByteArray, QByteArray>> ControlAccess::backendEnvironment()
{
    return {{kSecretVariable, secret()},
        {ControlIdentity::kCertificateVariable, identity().certificatePem},
        {ControlIdentity::kKeyVariable, identity().keyPem}};
}
