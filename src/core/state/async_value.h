#pragma once

#include <exception>
#include <utility>
#include <variant>

namespace core::state {

// The state of a holder whose value arrives later: loading, a value, or the failure that
// stopped it (kept as thrown, so readers can tell its type).
template <typename T> class AsyncValue
{
public:
    struct Loading
    {
    };

    AsyncValue() = default;
    AsyncValue(T value)
        : m_state(std::move(value))
    { }
    static AsyncValue failed(std::exception_ptr error)
    {
        AsyncValue state;
        state.m_state = std::move(error);
        return state;
    }

    bool isLoading() const { return std::holds_alternative<Loading>(m_state); }
    bool hasValue() const { return std::holds_alternative<T>(m_state); }
    bool hasError() const { return std::holds_alternative<std::exception_ptr>(m_state); }
    const T *value() const { return std::get_if<T>(&m_state); }
    std::exception_ptr error() const
    {
        const auto *error = std::get_if<std::exception_ptr>(&m_state);
        return error ? *error : nullptr;
    }

private:
    std::variant<Loading, T, std::exception_ptr> m_state;
};

} // namespace core::state
