#pragma once

#include <QObject>
#include <memory>

namespace core {

// Cancels the requests it is given to. Cheap to copy; all copies share one state.
class CancelToken
{
public:
    CancelToken();
    void cancel() const;
    bool isCancelled() const;
    // The object whose cancelled() signal fires once, on the first cancel().
    QObject *notifier() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

namespace detail {
class CancelNotifier : public QObject
{
    Q_OBJECT
signals:
    void cancelled();
};
} // namespace detail

} // namespace core
