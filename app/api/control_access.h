#pragma once

#include "common/control_identity.h"

#include <QByteArray>

// What the app proves itself with on the control port, and what the backend there must prove.
// The backend this run launches gets the secret and a key pair made for it in its environment;
// every connection must show that key's certificate before a byte of a request goes out, and
// every request then carries the secret as "Authorization: Bearer <secret>". A listener that
// cannot show it gets nothing at all: neither the secret nor the account, password or pairing
// code.
namespace ControlAccess {

inline constexpr const char *kSecretVariable = "VANTORELLE_CONTROL_SECRET";

// The current secret: random from the start, 256 bits as 64 hex digits.
[[nodiscard]] QByteArray secret();
// The current key pair and certificate, made on first use.
[[nodiscard]] const ControlIdentity &identity();
// A fresh secret and key pair for the next backend launched.
void renew();
void setSecretForTesting(QByteArray secret);

// "Bearer <secret>", the value of every request's Authorization header.
[[nodiscard]] QByteArray authorization();

// The variables that hand secret and key pair to the backend launched.
[[nodiscard]] QList<QPair<QByteArray, QByteArray>> backendEnvironment();

} // namespace ControlAccess
