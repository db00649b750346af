#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

class QSettings;

// The current user's persistent key-value store: the registry on Windows, an ini file under
// XDG_CONFIG_HOME on Linux. Reads and writes act on the loaded values at once; writes reach
// the disk in the background (QSettings syncs on its next event-loop turn) and at shutdown.
class PreferenceStore
{
public:
    static inline const QString kOrganization = QStringLiteral("Vantorelle");
    static inline const QString kApplication = QStringLiteral("Vantorelle");

    // The store with every stored value loaded, on a later turn of the event loop.
    // Fails with AppException when the stored values cannot be read.
    [[nodiscard]] static QCoro::Task<std::shared_ptr<PreferenceStore>> obtain();

    ~PreferenceStore();
    PreferenceStore(const PreferenceStore &) = delete;
    PreferenceStore &operator=(const PreferenceStore &) = delete;

    // Absent when the key holds nothing or a value of another kind.
    [[nodiscard]] std::optional<bool> readBool(const QString &key) const;
    [[nodiscard]] std::optional<QString> readText(const QString &key) const;

    void writeBool(const QString &key, bool value);
    void writeText(const QString &key, const QString &value);

    // Writes what is pending to the disk now.
    void sync();

    // Where the values live (a file path, or a registry path on Windows).
    [[nodiscard]] QString location() const;

private:
    explicit PreferenceStore(std::unique_ptr<QSettings> settings);
    std::unique_ptr<QSettings> m_settings;
};
