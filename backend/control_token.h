#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The secret every control request carries (Authorization: Bearer <secret>), and control.token,
// the file that gives it to the user's own scripts. The app hands the secret of a backend it
// launches over in the environment; a backend started by hand makes its own.
class ControlToken
{
public:
    static constexpr const char *kEnvironmentVariable = "VANTORELLE_CONTROL_SECRET";
    // A handed-over secret: 32 to 256 characters of the Bearer token alphabet.
    static constexpr qsizetype kMinChars = 32;
    static constexpr qsizetype kMaxChars = 256;

    // The secret from the environment, which is then removed from it, or a fresh one when there
    // is none there. nullopt with error set when the environment holds an unusable one.
    [[nodiscard]] static std::optional<ControlToken> fromEnvironment(QString *error);
    // 256 random bits from the system's generator, as 64 hex digits.
    [[nodiscard]] static QByteArray generateSecret();
    [[nodiscard]] static bool isUsableSecret(QByteArrayView secret);

    // control.token in a folder of its own in the user's runtime folder ($XDG_RUNTIME_DIR/
    // VantorelleBackend on Linux, %LOCALAPPDATA%\VantorelleBackend on Windows); on Linux without
    // a usable runtime folder, the backend's data folder's run/ instead.
    [[nodiscard]] static QString defaultPath();

    explicit ControlToken(QByteArray secret);
    ControlToken(ControlToken &&other) noexcept;
    ControlToken &operator=(ControlToken &&) = delete;
    // Removes the file written, if it still holds this secret.
    ~ControlToken();

    [[nodiscard]] const QByteArray &secret() const { return m_secret; }

    // Writes the secret to path atomically: the folder 0700, the file 0600. False with error
    // set when that fails.
    bool write(const QString &path, QString *error);
    // Removes the file written, unless another backend has put its own secret there since.
    void remove();

private:
    QByteArray m_secret;
    QString m_writtenPath;
};
