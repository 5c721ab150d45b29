#pragma once
// A scripted client of the stand-in media unit, straight on webrtcbin: it speaks the media-unit
// protocol message by message, publishes GStreamer test sources (Opus tone, small VP8 picture),
// optionally sealed frame by frame, answers every subscribe offer by itself and counts what
// arrives and decodes. ICE gathers on the loopback address only.

#include "features/calls/group/sfu_frame_crypto.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace calls {
class SfuFrameProbe;
}

namespace sfu::test {

class SfuTestClient
{
public:
    struct Publication
    {
        bool audio = true;
        bool video = false;
        // With a key, frames are sealed after the encoder, as the app sends them.
        std::shared_ptr<const calls::SfuFrameKey> sealKey;
        // Key frames only when asked (and the first): a subscriber that comes late decodes
        // video only if its key-frame request reaches the encoder.
        int keyFrameDistance = 100000;
    };
    static constexpr int kKeyIndex = 3;

    // openKey: subscribed frames are opened with it before decoding.
    explicit SfuTestClient(std::shared_ptr<const calls::SfuFrameKey> openKey = nullptr);
    ~SfuTestClient();
    SfuTestClient(const SfuTestClient &) = delete;
    SfuTestClient &operator=(const SfuTestClient &) = delete;

    // Opens the socket; false when it does not connect in time.
    bool connect(const QUrl &url);
    void send(const QJsonObject &message);
    // Sends join and returns "joined" or "error", whichever comes first (empty on silence).
    QJsonObject join(const QString &token, const QString &resume = {}, int protocol = 1);
    // Takes the first received message of the type (that fits) out of the inbox, waiting for it.
    QJsonObject waitFor(const QString &type, int timeoutMs = 5000,
        const std::function<bool(const QJsonObject &)> &fits = {});
    bool waitForClose(int timeoutMs = 5000);
    int closeCode() const { return m_closeCode; }
    bool isOpen() const;
    // Keeps the event loop and the automatic answers going until done() or the time is up.
    bool runUntil(const std::function<bool()> &done, int timeoutMs);

    // Offers the sources on a publish connection; the track ids the unit gave, audio first.
    std::vector<QString> publish(const Publication &publication);
    void subscribe(const std::vector<QString> &trackIds);
    void unsubscribe(const std::vector<QString> &trackIds);
    // Stops both connections (a new socket's resume starts afresh).
    void dropMedia();

    std::uint64_t decodedAudio() const { return m_counts->audio; }
    std::uint64_t decodedVideo() const { return m_counts->video; }
    int subscribeOffers() const { return m_subscribeOffers; }

private:
    struct Counts
    {
        std::atomic<std::uint64_t> audio = 0;
        std::atomic<std::uint64_t> video = 0;
    };
    struct Receiving; // what pad-added builds, kept alive by the client

    GstElement *newPeer();
    bool awaitGathering(GstElement *webrtc);
    void answerOffers();
    void answer(const QJsonObject &offer);
    static void padAdded(GstElement *, GstPad *pad, void *data);

    QWebSocket m_socket;
    QElapsedTimer m_lastPing;
    std::deque<QJsonObject> m_inbox;
    int m_closeCode = -1;
    bool m_closed = false;
    bool m_answering = false;
    int m_subscribeOffers = 0;

    GstElement *m_pipeline = nullptr;
    GstElement *m_publish = nullptr;
    GstElement *m_subscribe = nullptr;
    std::shared_ptr<const calls::SfuFrameKey> m_openKey;
    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
    std::shared_ptr<Receiving> m_receiving;
    std::vector<std::unique_ptr<calls::SfuFrameProbe>> m_sealers;
    std::vector<std::shared_ptr<void>> m_keep; // state of callbacks on the publish side
};

} // namespace sfu::test
