#pragma once

// Awaiting a step while keeping its failure, and telling a kept failure's type.

#include <exception>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core {

// Awaits a step and keeps its failure instead of throwing. g++ 12 destroys locals of a loop twice
// when the loop's body catches around a suspension, so such loops await through this.
inline QCoro::Task<void> caught(QCoro::Task<void> step, std::shared_ptr<std::exception_ptr> failure)
{
    try {
        co_await std::move(step);
    } catch (...) {
        *failure = std::current_exception();
    }
}

template <class E> bool isA(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace core
