#pragma once

// Runs a QCoro task to its end in a nested event loop and keeps its result or its failure
// (QCoro::waitFor never returns when the task throws).

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>

template<typename T>
struct Outcome
{
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;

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

template<typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, Outcome<T> *out, QEventLoop *loop)
{
    try {
        out->value = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->finished = true;
    loop->quit();
}

// A generous limit only guards against a hang; no test depends on it.
template<typename T>
Outcome<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    QEventLoop loop;
    Outcome<T> out;
    auto runner = runInto(std::move(task), &out, &loop);
    if (!out.finished) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return out;
}
