#pragma once

// The controller's private record of one call: what it owns (identity, media, device session,
// the secret offer state and the frame channel) and its timers. A call is current exactly while
// this very record is the controller's.

#include "features/calls/controller/call_clock.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/crypto/call_channel.h"
#include "features/calls/crypto/call_offers.h"
#include "features/calls/keys/call_key_preparation.h"

#include <QMetaObject>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace calls {

class CallsGateway;
class CallMedia;
class CallDeviceSession;
class CallKeyCertificate;

struct CallRecord
{
    std::string id;
    std::string peerId;
    std::shared_ptr<CallsGateway> gateway;
    bool outgoing = false;
    std::optional<CallIdentity> identity;
    std::shared_ptr<CallMedia> media;
    std::shared_ptr<CallDeviceSession> deviceSession;
    QMetaObject::Connection connectionSubscription;
    QMetaObject::Connection remoteVideoSubscription;
    std::optional<PendingOffer> pendingOffer;
    std::optional<IncomingOffer> incomingOffer;
    std::optional<std::string> offerSdp;
    std::optional<CallChannel> channel;
    CallClock::Id ringTimer = 0;
    CallClock::Id keepAlive = 0;
    CallClock::Id reconnectGrace = 0;
    CallClock::Id videoOfferTimer = 0;
    // What the keep-alive timer runs; owned here so the timer dies with the call.
    std::shared_ptr<std::function<void()>> keepAliveTick;
    std::optional<std::string> videoOfferId;
    // Opens when the last queued frame send has finished, so frames leave one at a time.
    std::shared_ptr<CallLatch> sendChain = CallLatch::opened();
    bool muted = false;
    bool video = false;
    // Taken up under the PIN lock, so shown without the contact's name until the lock opens.
    bool unnamed = false;
    // The move onto the media unit: once per call, never undone.
    bool sfuProbed = false, sfuSupported = false, peerSfu = false, sfuAttempted = false,
         movedToSfu = false;
    // The group controller's mute hook while the call moves, and its end hook from the move on:
    // the latter answers true when the group run took the device session over.
    std::function<void(bool)> sfuMute;
    std::function<QCoro::Task<bool>(std::shared_ptr<CallDeviceSession>)> onSfuEnded;
    bool speakerChanging = false, deviceChanging = false, cameraChanging = false,
         videoChanging = false;
    bool videoOfferPending = false, applyingVideoAnswer = false, abortingVideoOffer = false,
         videoOfferQueued = false, videoRequestPending = false, offerFromPeer = false,
         queuedOfferFromPeer = false;
    std::int64_t videoRevision = 0, remoteVideoRevision = 0, offerPeerRevision = 0;
    // The callee answers one offer at a time: the caller never has two out, so a second one
    // meanwhile is a peer out of step, and the engine must not negotiate twice at once.
    bool answeringVideoOffer = false;
};

} // namespace calls
