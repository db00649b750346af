#pragma once

#include "platform/observable_value.h"
#include "platform/pending.h"
#include "platform/preference_store.h"

#include <QCoroTask>
#include <QJSValue>
#include <QObject>
#include <QtQml/qqml.h>
#include <memory>

class HostApi;
class QJSEngine;
class QQmlEngine;

// State of the host start screen and its one action: start the host service, then remember
// or forget the credentials. One instance per run, held by the service registry.
class HostStartViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ObservableBase *rememberMe READ rememberMeValue CONSTANT)
    Q_PROPERTY(ObservableBase *peerID READ peerIDValue CONSTANT)
    Q_PROPERTY(ObservableBase *password READ passwordValue CONSTANT)
    Q_PROPERTY(ObservableBase *authorization READ authorizationValue CONSTANT)

public:
    static inline const QString kRememberMeKey = QStringLiteral("host.rememberMe");
    static inline const QString kPeerIDKey = QStringLiteral("host.peerID");
    static inline const QString kPasswordKey = QStringLiteral("host.password");
    static inline const QString kAuthorizationKey = QStringLiteral("host.authorization");
    static inline const QString kMissingInput
        = QStringLiteral("Please enter your Access Code, Password and Authorization.");

    // Needs HostApi in the registry (throws otherwise); restoring starts in the background.
    HostStartViewModel();

    // Completes once the backend has accepted the start.
    QCoro::Task<void> startHost();

    // For QML: runs startHost and calls callback(ok, failureText). Nothing is called once
    // `context` (the calling page, or this when omitted) is gone.
    Q_INVOKABLE void startHostFromUi(const QJSValue &callback, QObject *context = nullptr);

    // The screen copies its fields and its box in through these.
    Q_INVOKABLE void setRememberMe(bool value) { rememberMe.set(value); }
    Q_INVOKABLE void setPeerID(const QString &value) { peerID.set(value); }
    Q_INVOKABLE void setPassword(const QString &value) { password.set(value); }
    Q_INVOKABLE void setAuthorization(const QString &value) { authorization.set(value); }

    // True once restoring has ended, whether or not anything was restored.
    [[nodiscard]] bool hasLoadedSavedUser() const { return m_loadedSavedUser; }

    HostApi &hostApi;
    Pending<std::shared_ptr<PreferenceStore>> preferences;
    ObservableValue<bool> rememberMe {false};
    ObservableValue<QString> peerID {QString()};
    ObservableValue<QString> password {QString()};
    ObservableValue<QString> authorization {QString()};

signals:
    void savedUserLoaded();

private:
    QCoro::Task<void> loadSavedUser();
    QCoro::Task<void> restoreFromPreferences();
    QCoro::Task<void> saveUser();
    QCoro::Task<void> clearUser();
    // The store once loaded; nothing when it could not be loaded (or this is gone).
    QCoro::Task<std::shared_ptr<PreferenceStore>> preferencesOrNone();
    // The credential storage's entry, else the store's text, else "".
    static QCoro::Task<QString> rememberedSecret(
        std::shared_ptr<PreferenceStore> store, QString key);

    ObservableBase *rememberMeValue() { return &rememberMe; }
    ObservableBase *peerIDValue() { return &peerID; }
    ObservableBase *passwordValue() { return &password; }
    ObservableBase *authorizationValue() { return &authorization; }

    bool m_loadedSavedUser = false;
};

// The QML singleton HostStartViewModel: the registry's instance, owned by the registry. Qt 6.4
// would build a fresh instance of a default-constructible class itself and ignore its own
// create(), hence the foreign declaration.
struct HostStartViewModelForeign
{
    Q_GADGET
    QML_FOREIGN(HostStartViewModel)
    QML_NAMED_ELEMENT(HostStartViewModel)
    QML_SINGLETON

public:
    // Null (and a logged error) when the registry has no instance yet.
    static HostStartViewModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);
};
