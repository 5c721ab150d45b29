#pragma once

// A one-shot gate that coroutines wait on: the end notice the clean-up waits for, and the chain
// that keeps a call's frames in order.

#include <QObject>
#include <memory>
#include <qcoro/qcorotask.h>

namespace calls {

class CallLatch : public QObject
{
    Q_OBJECT

public:
    static std::shared_ptr<CallLatch> opened();

    bool isOpen() const { return m_open; }
    void open();
    // Completes once open; the latch must outlive the wait (waiters hold it).
    QCoro::Task<void> wait();

signals:
    void wasOpened();

private:
    bool m_open = false;
};

} // namespace calls
