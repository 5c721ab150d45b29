#pragma once

// One webrtcbin in a pipeline of its own, negotiated without trickle: each local description
// waits for ICE gathering (at most 6 s) and carries the candidates of the first gathering. The
// one-to-one media runs one; the group media two per run, one it offers on and one it answers on.

#include "features/calls/gateway/calls_gateway.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstMessage GstMessage;

namespace calls {

class WebRtcBinPeer : public QObject
{
    Q_OBJECT

public:
    // Null when the engine cannot run. relayOnly gathers, offers and accepts relay candidates only.
    static std::unique_ptr<WebRtcBinPeer> create(
        const std::vector<IceServerConfig> &servers, bool relayOnly);
    ~WebRtcBinPeer() override;

    GstElement *pipeline() const;
    GstElement *webrtc() const;
    // Runs on a streaming thread for each remote stream's pad; set before start.
    void onRemotePad(std::function<void(GstPad *)> handler);
    // Runs on the posting thread for every message of the pipeline; set before start.
    void onMessage(std::function<void(GstMessage *)> handler);
    bool start();

    QCoro::Task<std::string> offer();
    QCoro::Task<void> acceptAnswer(std::string sdp);
    QCoro::Task<std::string> answer(std::string offer);
    // Withdraws an unanswered local offer: the connection returns to its last stable
    // descriptions where the engine allows it; an offer that added sections stays set until the
    // next offer replaces it. Does nothing in any other state.
    QCoro::Task<void> rollbackOffer();
    bool stable() const;
    // Frees the relay allocations (at most 2 s) and stops the pipeline; a second call does nothing.
    QCoro::Task<void> close();
    bool closed() const { return m_closed; }

    struct Engine;

signals:
    // The connection failed or was lost; it does not come back by itself.
    void broken();
    void connected();
    // Every change of the engine's connection state (a GstWebRTCPeerConnectionState).
    void connectionStateChanged(int state);

private:
    explicit WebRtcBinPeer(bool relayOnly);
    // type: "offer", "answer" or "rollback".
    QCoro::Task<void> apply(const char *signal, std::string type, std::string sdp);
    QCoro::Task<std::string> setLocal(std::string type, std::string sdp);

    std::shared_ptr<Engine> m_engine;
    bool m_relayOnly = true;
    bool m_closed = false;
    std::vector<std::string> m_candidates; // the first gathering's, for later descriptions
    std::shared_ptr<class CallLatch> m_gathering;
    std::string m_lastLocal; // as set, hardened
    // The descriptions of the last negotiation that ended stable.
    struct Stable
    {
        bool localOffered = false;
        std::string local;
        std::string remote;
    };
    std::optional<Stable> m_stable;
};

} // namespace calls
