#pragma once

#include "platform/app_exception.h"

#include <QCoroTask>
#include <exception>

// QCoro 0.8's waitFor never returns when the task fails: catch inside, rethrow outside.
namespace TestTask {

inline QCoro::Task<void> catching(QCoro::Task<void> task, std::exception_ptr *error)
{
    try {
        co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
}

// Runs a nested event loop until the task ends; rethrows its failure.
inline void waitFor(QCoro::Task<void> task)
{
    std::exception_ptr error;
    QCoro::waitFor(catching(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}

// The failure's text form, or "" when the task succeeds.
inline QString failureOf(QCoro::Task<void> task)
{
    try {
        waitFor(std::move(task));
        return {};
    } catch (...) {
        return failureText(std::current_exception());
    }
}

} // namespace TestTask
