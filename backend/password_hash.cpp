/*
 * Draws random salts and derives password hashes, which a caller can reproduce only with the same
 * salt and iteration count.
 */
#include "password_hash.h"

#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace PasswordHash {

QByteArray newSalt()
{
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    // Filled in 32-bit words, so kSaltBytes must stay a multiple of 4: 16 bytes take four.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(salt.data()),
        reinterpret_cast<quint32 *>(salt.data() + salt.size()));
    return salt;
}

QByteArray derive(const QString &password, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toUtf8(), salt, iterations, kHashBytes);
}

} // namespace PasswordHash
