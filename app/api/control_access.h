#pragma once

#include <QByteArray>
#include <QUrl>

// What the app proves itself with on the control port, and whom it talks to there. The
// backend this run launches gets the secret in its environment; every request carries it as
// "Authorization: Bearer <secret>". A listener on the port that is not this user's gets
// nothing at all: neither the secret nor the account, password or pairing code.
namespace ControlAccess {

inline constexpr const char *kSecretVariable = "VANTORELLE_CONTROL_SECRET";

// The current secret: random from the start, 256 bits as 64 hex digits.
[[nodiscard]] QByteArray secret();
// A fresh secret for the next backend launched.
void renewSecret();
void setSecretForTesting(QByteArray secret);

// "Bearer <secret>", the value of every request's Authorization header.
[[nodiscard]] QByteArray authorization();

// Throws TransportError of kind bad certificate unless the listener a request to url would
// reach (on a loopback address; others are not checked) is this user's, or there is none.
void checkListener(const QUrl &url);

} // namespace ControlAccess
