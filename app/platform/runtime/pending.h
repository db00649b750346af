#pragma once

#include <QCoroTask>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The one result of a task that several coroutines wait for, each as often as it likes.
// A QCoro::Task hands its result out once (it moves it), so a handle kept for a whole life
// needs its own shared state. Waiters resume in the order they started waiting.
template<typename T>
class Pending
{
public:
    Pending() = default;
    explicit Pending(QCoro::Task<T> task)
        : m_state(std::make_shared<State>())
    {
        drive(std::move(task), m_state);
    }

    [[nodiscard]] bool isSettled() const { return m_state && m_state->settled; }

    auto operator co_await() const noexcept
    {
        // Trivially destructible (README, "Coroutines"). The state outlives every waiter, as
        // drive() holds it until it has resumed them all.
        struct Awaiter
        {
            State *state;
            bool await_ready() const noexcept { return !state || state->settled; }
            void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
            T await_resume() const
            {
                if (!state)
                    throw std::logic_error("Pending: nothing was requested");
                if (state->error)
                    std::rethrow_exception(state->error);
                return *state->value;
            }
        };
        return Awaiter {m_state.get()};
    }

private:
    struct State
    {
        bool settled = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

    static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State> state)
    {
        try {
            state->value.emplace(co_await task);
        } catch (...) {
            state->error = std::current_exception();
        }
        state->settled = true;
        const auto waiters = std::exchange(state->waiters, {});
        for (std::coroutine_handle<> waiter : waiters)
            waiter.resume();
    }

    std::shared_ptr<State> m_state;
};
