#pragma once

#include "platform/runtime/observable_value.h"
#include "platform/runtime/pending.h"
#include "platform/runtime/qml_bridge.h"
#include "platform/stores/preference_store.h"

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
    // The screen's fields show these; its actions store into them.
    Q_PROPERTY(bool rememberMe READ rememberMe WRITE setRememberMe NOTIFY rememberMeChanged)
    Q_PROPERTY(QString peerID READ peerID WRITE setPeerID NOTIFY peerIDChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(
        QString authorization READ authorization WRITE setAuthorization NOTIFY authorizationChanged)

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

    // Storing a value equal to the held one notifies nothing.
    [[nodiscard]] bool rememberMe() const { return m_rememberMe.get(); }
    void setRememberMe(bool value) { m_rememberMe.set(value); }
    [[nodiscard]] QString peerID() const { return m_peerID.get(); }
    void setPeerID(const QString &value) { m_peerID.set(value); }
    [[nodiscard]] QString password() const { return m_password.get(); }
    void setPassword(const QString &value) { m_password.set(value); }
    [[nodiscard]] QString authorization() const { return m_authorization.get(); }
    void setAuthorization(const QString &value) { m_authorization.set(value); }

    [[nodiscard]] HostApi &hostApi() const { return m_hostApi; }
    // The one request for the preference store this view model makes.
    [[nodiscard]] const Pending<std::shared_ptr<PreferenceStore>> &preferences() const
    {
        return m_preferences;
    }

    // True once restoring has ended, whether or not anything was restored.
    [[nodiscard]] bool hasLoadedSavedUser() const { return m_loadedSavedUser; }

signals:
    void rememberMeChanged();
    void peerIDChanged();
    void passwordChanged();
    void authorizationChanged();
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

    HostApi &m_hostApi;
    Pending<std::shared_ptr<PreferenceStore>> m_preferences;
    ObservableValue<bool> m_rememberMe {false};
    ObservableValue<QString> m_peerID {QString()};
    ObservableValue<QString> m_password {QString()};
    ObservableValue<QString> m_authorization {QString()};
    bool m_loadedSavedUser = false;
};

// The QML singleton HostStartViewModel: the registry's instance (see QmlBridge).
struct HostStartViewModelForeign
{
    Q_GADGET
    QML_FOREIGN(HostStartViewModel)
    QML_NAMED_ELEMENT(HostStartViewModel)
    QML_SINGLETON

public:
    static HostStartViewModel *create(QQmlEngine *, QJSEngine *)
    {
        return QmlBridge::registryInstance<HostStartViewModel>();
    }
};
