#pragma once

#include "platform/app_exception.h"

#include <QCoroTask>
#include <memory>
#include <optional>

// What a task ended with. QCoro::waitFor never returns from a task that fails, so tests start
// the task with runSettled and wait for `done` with QTRY_VERIFY.
struct Settled
{
    bool done = false;
    std::optional<QString> failure; // the failure's text form
};

namespace detail {
template<typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<Settled> outcome)
{
    try {
        co_await task;
    } catch (...) {
        outcome->failure = failureText(std::current_exception());
    }
    outcome->done = true;
}
} // namespace detail

template<typename T>
std::shared_ptr<Settled> runSettled(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Settled>();
    detail::settle(std::move(task), outcome);
    return outcome;
}
