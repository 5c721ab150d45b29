#pragma once

// Watches that the interface's thread keeps turning: a short timer on it notes the longest
// stretch between two of its ticks while the watch lives.

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace testing_support {

class TurnWatch
{
public:
    TurnWatch()
    {
        m_clock.start();
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout,
            [this] { m_longest = std::max(m_longest, m_clock.restart()); });
        m_timer.start();
    }

    // Milliseconds, the stretch still running included.
    qint64 longestGap() const { return std::max(m_longest, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

} // namespace testing_support

using testing_support::TurnWatch;
