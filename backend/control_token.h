#pragma once

#include "common/control_identity.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The secret every control request carries (Authorization: Bearer <secret>) and the key pair
// the control port proves itself with, and control.token and control.pem, the files that give
// the secret and the certificate to the user's own scripts. The app hands both over to a
// backend it launches in the environment; a backend started by hand makes its own.
class ControlToken
{
public:
    static constexpr const char *kEnvironmentVariable = "VANTORELLE_CONTROL_SECRET";
    // A handed-over secret: 32 to 256 characters of the Bearer token alphabet.
    static constexpr qsizetype kMinChars = 32;
    static constexpr qsizetype kMaxChars = 256;

    // The secret and the key pair from the environment, which are then removed from it, or
    // fresh ones where there are none. nullopt with error set when the environment holds an
    // unusable one, or only one half of a key pair.
    [[nodiscard]] static std::optional<ControlToken> fromEnvironment(QString *error);
    // 256 random bits from the system's generator, as 64 hex digits.
    [[nodiscard]] static QByteArray generateSecret();
    [[nodiscard]] static bool isUsableSecret(QByteArrayView secret);

    // control.token in a folder of its own in the user's runtime folder ($XDG_RUNTIME_DIR/
    // VantorelleBackend on Linux, %LOCALAPPDATA%\VantorelleBackend on Windows); on Linux without
    // a usable runtime folder, the backend's data folder's run/ instead.
    [[nodiscard]] static QString defaultPath();

    ControlToken(QByteArray secret, ControlIdentity identity);
    ControlToken(ControlToken &&other) noexcept;
    ControlToken &operator=(ControlToken &&) = delete;
    // Removes the file written, if it still holds this secret.
    ~ControlToken();

    [[nodiscard]] const QByteArray &secret() const { return m_secret; }
    [[nodiscard]] const ControlIdentity &identity() const { return m_identity; }

    // control.pem beside the token at path.
    [[nodiscard]] static QString certificatePath(const QString &tokenPath);

    // Writes the secret to path and the certificate beside it, each atomically: the folder
    // 0700, the files 0600. False with error set when that fails.
    bool write(const QString &path, QString *error);
    // Removes the files written, unless another backend has put its own there since.
    void remove();

private:
    QByteArray m_secret;
    ControlIdentity m_identity;
    QString m_writtenPath;
};
