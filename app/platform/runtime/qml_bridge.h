#pragma once

#include "app_exception.h"
#include "service_registry.h"

#include <QCoroTask>
#include <QJSEngine>
#include <QJSValue>
#include <QPointer>
#include <QtGlobal>

namespace QmlBridge {

// Every C++-owned single instance reaches QML in one way, a foreign declaration:
//
//     struct XForeign
//     {
//         Q_GADGET
//         QML_FOREIGN(X)
//         QML_NAMED_ELEMENT(X)
//         QML_SINGLETON
//     public:
//         static X *create(QQmlEngine *, QJSEngine *) { return QmlBridge::registryInstance<X>(); }
//     };
//
// Declared on the class itself, Qt 6.4 would build a fresh instance of a default-constructible
// class and never call its create(); a foreign declaration's create() always wins.

// `instance`, marked as owned by C++ so that no engine ever deletes it.
template<typename T>
T *cppOwned(T *instance)
{
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

// The registry's instance of T, owned by C++. Null, with a logged error, when the registry
// holds none: nothing may be thrown into the QML engine.
template<typename T>
T *registryInstance()
{
    try {
        return cppOwned(&ServiceRegistry::instance().get<T>());
    } catch (...) {
        qCritical("%s", qPrintable(failureText(std::current_exception())));
        return nullptr;
    }
}

// QML cannot await a coroutine: run the task and report to a JS callback as
// callback(true, "") on success or callback(false, failureText) on any failure.
// The context guards the call: nothing is called once it is gone.
inline QCoro::Task<void> report(
    QCoro::Task<void> task, QJSValue callback, QPointer<QObject> context)
{
    bool ok = true;
    QString text;
    try {
        co_await task;
    } catch (...) {
        ok = false;
        text = failureText(std::current_exception());
    }
    if (context && callback.isCallable())
        callback.call({QJSValue(ok), QJSValue(text)});
}

} // namespace QmlBridge
