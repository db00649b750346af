#pragma once

#include "app_exception.h"

#include <QCoroTask>
#include <QJSValue>
#include <QPointer>

namespace QmlBridge {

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
