/*
 * Restores remembered host credentials as soon as the view model is built, sends the start request
 * with what the fields hold, and on success either stores or wipes them according to the
 * remember-me flag. Restoring, saving and wiping each wait for the preference store through
 * preferencesOrNone and end quietly when it yields nothing. The secrets are read from the
 * credential storage first, with the store's text as the fallback. The coroutines begin running
 * when called, and each holds a QPointer or a null store check to notice that the view model died
 * while it was suspended.
 */
#include "host_start_view_model.h"

#include "api/host_api.h"
#include "platform/runtime/app_exception.h"
#include "platform/runtime/qml_bridge.h"
#include "platform/runtime/service_registry.h"
#include "platform/stores/credential_storage.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

namespace {
constexpr qint64 kSuccess = 2000;
} // namespace

HostStartViewModel::HostStartViewModel()
    : m_hostApi(ServiceRegistry::instance().get<HostApi>())
    , m_preferences(PreferenceStore::obtain())
{
    connect(&m_rememberMe, &ObservableBase::changed, this, &HostStartViewModel::rememberMeChanged);
    connect(&m_peerID, &ObservableBase::changed, this, &HostStartViewModel::peerIDChanged);
    connect(&m_password, &ObservableBase::changed, this, &HostStartViewModel::passwordChanged);
    connect(&m_authorization, &ObservableBase::changed, this,
        &HostStartViewModel::authorizationChanged);
    // Runs at once up to its first real suspension, so the connections above must already exist
    // for a restored value to be announced.
    loadSavedUser();
}

QCoro::Task<void> HostStartViewModel::startHost()
{
    const QString account = m_peerID.get();
    const QString secret = m_password.get();
    const QString pairingCode = m_authorization.get();
    // Thrown inside a coroutine, this reaches whoever awaits the task, not the plain caller of
    // startHost. No request has been sent by then.
    if (account.isEmpty() || secret.isEmpty() || pairingCode.isEmpty())
        throw AppException(kMissingInput);

    QPointer<HostStartViewModel> self(this);
    HostApi &api = m_hostApi;
    QCoro::Task<ApiResponse> sending
        = api.startHost(HostStartRequest {account, secret, pairingCode});
    const ApiResponse reply = co_await sending;
    // Checked before the instance guard because it touches no member: a refused start is still
    // reported when the view model is gone.
    if (reply.code != kSuccess)
        throw AppException(QStringLiteral("Failed to start host: ") + reply.message);
    if (!self)
        co_return;
    // Neither task is awaited, so startHost completes without waiting for the preference store,
    // and a storage failure does not turn an accepted start into a failed one.
    if (m_rememberMe.get())
        saveUser();
    else
        clearUser();
}

void HostStartViewModel::startHostFromUi(const QJSValue &callback, QObject *context)
{
    QmlBridge::report(startHost(), callback, context ? context : this);
}

QCoro::Task<std::shared_ptr<PreferenceStore>> HostStartViewModel::preferencesOrNone()
{
    QPointer<HostStartViewModel> self(this);
    std::shared_ptr<PreferenceStore> store;
    try {
        store = co_await m_preferences;
    } catch (...) {
        // Not loadable this run: nothing is restored or stored, and the start is unaffected.
        co_return std::shared_ptr<PreferenceStore>();
    }
    // A dead view model also yields a null store, so the callers' single null check covers both
    // cases before they touch members.
    co_return self ? store : std::shared_ptr<PreferenceStore>();
}

// Both arguments are taken by value: the coroutine frame must own them across the suspension.
// Being static, it needs no guard for the instance.
QCoro::Task<QString> HostStartViewModel::rememberedSecret(
    std::shared_ptr<PreferenceStore> store, QString key)
{
    QCoro::Task<std::optional<QString>> reading = CredentialStorage::read(key);
    const std::optional<QString> secret = co_await reading;
    // Tests for presence, not content: an entry holding an empty text still wins over the store's.
    if (secret)
        co_return *secret;
    co_return store->readText(key).value_or(QString());
}

QCoro::Task<void> HostStartViewModel::loadSavedUser()
{
    QPointer<HostStartViewModel> self(this);
    QCoro::Task<void> restoring = restoreFromPreferences();
    co_await restoring;
    if (!self)
        co_return;
    // Set before the signal, so a slot that asks hasLoadedSavedUser() already gets true.
    m_loadedSavedUser = true;
    emit savedUserLoaded();
}

QCoro::Task<void> HostStartViewModel::restoreFromPreferences()
{
    QPointer<HostStartViewModel> self(this);
    QCoro::Task<std::shared_ptr<PreferenceStore>> waiting = preferencesOrNone();
    const std::shared_ptr<PreferenceStore> store = co_await waiting;
    if (!store)
        co_return;
    m_rememberMe.set(store->readBool(kRememberMeKey).value_or(false));
    // With the flag false or missing, the other fields keep what they hold.
    if (!m_rememberMe.get())
        co_return;
    m_peerID.set(store->readText(kPeerIDKey).value_or(QString()));
    QCoro::Task<QString> readingPassword = rememberedSecret(store, kPasswordKey);
    const QString secret = co_await readingPassword;
    if (!self)
        co_return;
    m_password.set(secret);
    QCoro::Task<QString> readingPairingCode = rememberedSecret(store, kAuthorizationKey);
    const QString pairingCode = co_await readingPairingCode;
    if (!self)
        co_return;
    m_authorization.set(pairingCode);
}

QCoro::Task<void> HostStartViewModel::saveUser()
{
    if (!m_rememberMe.get())
        co_return;
    QCoro::Task<std::shared_ptr<PreferenceStore>> waiting = preferencesOrNone();
    const std::shared_ptr<PreferenceStore> store = co_await waiting;
    if (!store)
        co_return;
    // The secrets go to the credential storage only; the store keeps "" in their place.
    store->writeBool(kRememberMeKey, m_rememberMe.get());
    store->writeText(kPeerIDKey, m_peerID.get());
    CredentialStorage::write(kPasswordKey, m_password.get());
    // Overwrites any text an earlier save left here, which rememberedSecret would otherwise fall
    // back to.
    store->writeText(kPasswordKey, QString());
    CredentialStorage::write(kAuthorizationKey, m_authorization.get());
    store->writeText(kAuthorizationKey, QString());
}

QCoro::Task<void> HostStartViewModel::clearUser()
{
    QCoro::Task<std::shared_ptr<PreferenceStore>> waiting = preferencesOrNone();
    const std::shared_ptr<PreferenceStore> store = co_await waiting;
    if (!store)
        co_return;
    store->writeBool(kRememberMeKey, false);
    store->writeText(kPeerIDKey, QString());
    // Both places rememberedSecret looks in are emptied, for this key and the next.
    store->writeText(kPasswordKey, QString());
    CredentialStorage::remove(kPasswordKey);
    store->writeText(kAuthorizationKey, QString());
    CredentialStorage::remove(kAuthorizationKey);
}
