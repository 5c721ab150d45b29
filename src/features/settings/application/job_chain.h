#pragma once

#include <QObject>
#include <memory>
#include <qcoro/qcorotask.h>

namespace settings {

// Runs jobs strictly one after another in the order they were queued. A job that fails does
// not hold up the next one: each job's outcome belongs to whoever queued it.
class JobChain
{
public:
    // Waits for every job queued earlier, then lets the caller run; the caller must call
    // Turn::done() (or drop the turn) when its job has finished.
    class Turn
    {
    public:
        explicit Turn(std::shared_ptr<class JobDone> done)
            : m_done(std::move(done))
        { }
        Turn(Turn &&) = default;
        Turn &operator=(Turn &&) = default;
        ~Turn();

    private:
        std::shared_ptr<class JobDone> m_done;
    };

    QCoro::Task<Turn> next();

private:
    std::shared_ptr<class JobDone> m_tail;
};

class JobDone : public QObject
{
    Q_OBJECT

public:
    void finish();
    QCoro::Task<void> wait();

signals:
    void finished();

private:
    bool m_finished = false;
};

} // namespace settings
