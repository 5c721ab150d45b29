#pragma once

// Whether a call's peer is still there, told by its media rather than by the connection, which
// the engine keeps "connected" after the peer's program died. Looked at once a second with the
// count of the peer's frames decoded so far, sound and pictures alike: any new frame is a sign of
// life; five looks in a row without one, and the peer counts as gone until a frame comes again.
// A peer that never sent anything is gone after the same five looks.

#include <utility>

namespace calls {

class PeerSilence
{
public:
    static constexpr int kQuietLooks = 5;

    // One look with the count so far; true when the peer's state changed with it.
    bool look(long long frames)
    {
        if (frames != m_frames) {
            m_frames = frames;
            m_quietLooks = 0;
            return std::exchange(m_quiet, false);
        }
        if (m_quiet || ++m_quietLooks < kQuietLooks)
            return false;
        m_quiet = true;
        return true;
    }

    // Counts afresh from now (a new connection, or media that could not arrive meanwhile).
    void restart(long long frames)
    {
        m_frames = frames;
        m_quietLooks = 0;
        m_quiet = false;
    }

    bool quiet() const { return m_quiet; }

private:
    long long m_frames = 0;
    int m_quietLooks = 0;
    bool m_quiet = false;
};

} // namespace calls
