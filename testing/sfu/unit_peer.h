#pragma once

// One webrtcbin of the stand-in unit inside the unit's single pipeline: a participant's publish
// connection (the unit answers) or subscribe connection (the unit offers). Descriptions are
// complete (gathering waited for), as the media-unit protocol asks. Every callback runs on the
// main loop, except the source-pad handler, which runs on a streaming thread.

#include "features/calls/gateway/calls_gateway.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace sfu {

struct IceSettings
{
    std::vector<calls::IceServerConfig> servers; // with a TURN server: relay candidates only
    std::vector<std::string> localAddresses; // gather from these only (loopback in tests)
};

// The mid of each m-line of a description, in order ("" for a section without one).
std::vector<std::string> sdpMids(const std::string &sdp);

struct SdpSection
{
    std::string mid;
    std::vector<int> payloads;
};
// Each m-line's mid and payload types, in order.
std::vector<SdpSection> sdpSections(const std::string &sdp);

class UnitPeer : public std::enable_shared_from_this<UnitPeer>
{
public:
    using Described = std::function<void(std::string sdp, std::string error)>;
    using SourcePad = std::function<void(GstPad *pad, int mline)>;

    // Adds a webrtcbin to pipeline; the handler is fixed before any media can arrive.
    static std::shared_ptr<UnitPeer> create(
        GstElement *pipeline, const IceSettings &ice, SourcePad onSourcePad = {});
    ~UnitPeer();
    UnitPeer(const UnitPeer &) = delete;
    UnitPeer &operator=(const UnitPeer &) = delete;

    GstElement *element() const { return m_webrtc; }
    bool closed() const { return m_closed; }

    // Publish side: applies the client's offer and describes the answer.
    void answer(std::string offer, Described done);
    // Subscribe side: describes an offer of every transceiver.
    void offer(Described done);
    void applyAnswer(std::string answer, std::function<void(std::string error)> done);
    // The m-line of the transceiver behind one of this element's pads: set for what a remote
    // offer brought, -1 for the transceivers of a local offer (their order tells instead).
    static int mlineOf(GstPad *pad);
    // Called once when the connection fails after it was up.
    void onFailed(std::function<void()> failed) { m_failed = std::move(failed); }

    // Stops the element for good (its pads stay linked; see ForwardedTrack for why).
    void close();

private:
    struct Callbacks;
    explicit UnitPeer(GstElement *webrtc);
    void setDescription(bool local, bool isOffer, const std::string &sdp,
        std::function<void(UnitPeer &, std::string error)> then);
    void describeLocal(Described done);
    void gathered();
    void stateChanged();

    GstElement *m_webrtc = nullptr;
    std::shared_ptr<Callbacks> m_callbacks;
    std::vector<std::string> m_candidates; // of the first description; later ones lack them
    std::vector<std::function<void()>> m_gatherWaiters;
    std::function<void()> m_failed;
    bool m_wasConnected = false;
    bool m_closed = false;
};

} // namespace sfu
