/*
 * Opens the user's settings on a later event-loop turn, refuses them if they cannot be read, and
 * hands out a shared store. Reads check the type of the stored value rather than convert it, so a
 * wrong kind counts as absent.
 */
#include "preference_store.h"

#include "app_exception.h"
#include "shutdown.h"

#include <QCoroTimer>
#include <QSettings>
#include <chrono>

using namespace std::chrono_literals;

QCoro::Task<std::shared_ptr<PreferenceStore>> PreferenceStore::obtain()
{
    // Callers ask for the store without waiting; it arrives on a later turn.
    QCoro::Task<void> nextTurn = QCoro::sleepFor(0ms);
    co_await nextTurn;

    auto settings = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication);
    // Checked before the store exists: a failed open adds no flush hook, and the exception reaches
    // whoever awaits the task.
    switch (settings->status()) {
    case QSettings::NoError:
        break;
    case QSettings::AccessError:
        throw AppException(
            QStringLiteral("Cannot read the preferences at ") + settings->fileName());
    case QSettings::FormatError:
        throw AppException(QStringLiteral("The preferences at ") + settings->fileName()
            + QStringLiteral(" are damaged"));
    }

    std::shared_ptr<PreferenceStore> store(new PreferenceStore(std::move(settings)));
    // A hard exit skips QSettings' own background sync; the shutdown path flushes instead.
    std::weak_ptr<PreferenceStore> weak = store;
    // Hooks are never removed, so a strong pointer here would keep the store alive for the rest of
    // the process.
    Shutdown::addFlushHook([weak](QDeadlineTimer) {
        if (auto live = weak.lock())
            live->sync();
    });
    co_return store;
}

PreferenceStore::PreferenceStore(std::unique_ptr<QSettings> settings)
    : m_settings(std::move(settings))
{ }

// Defined here because deleting through unique_ptr needs the full QSettings type, which the header
// only declares.
PreferenceStore::~PreferenceStore() = default;

std::optional<bool> PreferenceStore::readBool(const QString &key) const
{
    const QVariant value = m_settings->value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // The ini file gives back every value as text.
    if (value.typeId() == QMetaType::QString) {
        // Compared by hand because QVariant::toBool() takes nearly any text for true: "yes" must
        // give nothing here, not true.
        const QString text = value.toString();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
    }
    return std::nullopt;
}

std::optional<QString> PreferenceStore::readText(const QString &key) const
{
    const QVariant value = m_settings->value(key);
    // A value held as a bool gives nothing, but one reloaded from an ini file has become the text
    // "true" and is returned.
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

void PreferenceStore::writeBool(const QString &key, bool value)
{
    m_settings->setValue(key, value);
}

void PreferenceStore::writeText(const QString &key, const QString &value)
{
    m_settings->setValue(key, value);
}

void PreferenceStore::sync()
{
    m_settings->sync();
}

QString PreferenceStore::location() const
{
    return m_settings->fileName();
}
