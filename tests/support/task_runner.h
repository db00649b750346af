#pragma once

// Runs QCoro tasks to their end for tests and keeps what they ended with. QCoro::waitFor never
// returns from a task that throws, so the task is awaited inside a coroutine that catches, and
// the failure is handed out:
//   runTask(task)      turns a nested event loop until the task ends; its value or failure
//   runSettled(task)   starts it and returns at once; wait for `done` with QTRY_VERIFY
//   waitForTask(task)  like runTask, then rethrows the failure
//   failureOf(task)    like runTask; the failure's text form, or "" when it succeeds

#include "platform/runtime/app_exception.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace TaskRunner {
template<typename T>
struct Value
{
    std::optional<T> value;
};
template<>
struct Value<void>
{
};
} // namespace TaskRunner

template<typename T>
struct Outcome : TaskRunner::Value<T>
{
    bool done = false;
    std::exception_ptr error;
    std::optional<QString> failure; // the failure's text form

    // The failure as E, or nothing when it failed otherwise or did not fail.
    template<typename E>
    [[nodiscard]] std::optional<E> errorAs() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

namespace TaskRunner {
template<typename T>
QCoro::Task<void> settle(
    QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out, QEventLoop *loop = nullptr)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            out->value = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
        out->failure = failureText(out->error);
    }
    out->done = true;
    if (loop)
        loop->quit();
}
} // namespace TaskRunner

// A generous limit only guards against a hang; no test depends on it. A limit of zero waits
// for as long as the task takes.
template<typename T>
Outcome<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    QEventLoop loop;
    auto out = std::make_shared<Outcome<T>>();
    auto runner = TaskRunner::settle(std::move(task), out, &loop);
    if (!out->done) {
        if (limit.count() > 0)
            QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return *out;
}

template<typename T>
std::shared_ptr<Outcome<T>> runSettled(QCoro::Task<T> task)
{
    auto out = std::make_shared<Outcome<T>>();
    TaskRunner::settle(std::move(task), out);
    return out;
}

inline void waitForTask(QCoro::Task<void> task)
{
    const Outcome<void> out = runTask(std::move(task), std::chrono::milliseconds(0));
    if (out.error)
        std::rethrow_exception(out.error);
}

inline QString failureOf(QCoro::Task<void> task)
{
    return runTask(std::move(task), std::chrono::milliseconds(0)).failure.value_or(QString());
}
