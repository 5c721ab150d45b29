/*
 * Plays the port, media and devices behind the call screen, so that a test drives a call without a
 * network or hardware. The test plants state in public fields or through set(), the fakes answer
 * from it, and the buttons' commands come back as strings in the port's did list. Commands leave
 * the session alone, except dismiss, which clears it; the test moves the phase itself. Where an
 * operation has a latch, its coroutine waits there and reads the outcome afterwards, so a test
 * sets the outcome, opens the latch and then calls pump().
 */
#pragma once

// Scripted collaborators of the call screens: a port whose session the test sets, a media with
// streams the test hands out, video streams that emit frames on demand, and a device list.

#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/screens/call_screen_port.h"

#include <QCoreApplication>
#include <QImage>
#include <map>

namespace calls::test {

class FakeVideoStream final : public CallVideoStream
{
public:
    // Zero tracks makes a stream that exists but has no picture to give, which the screen reports
    // as failed video.
    explicit FakeVideoStream(int tracks = 1)
        : m_tracks(tracks)
    { }
    int trackCount() const override { return m_tracks; }
    QImage currentFrame() const override { return m_frame; }
    // A frame of one colour, with a marker in its left quarter so mirroring shows.
    void push(QColor colour, QSize size = {160, 90})
    {
        QImage frame(size, QImage::Format_RGB32);
        frame.fill(colour);
        // At the default 160x90 the marker fills columns 0 to 39, so a probe at 5% of the width
        // hits yellow and one at 50% the plain colour.
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width() / 4; ++x)
                frame.setPixelColor(x, y, Qt::yellow);
        // Stored before the signal, because a listener fetches the picture through currentFrame().
        m_frame = frame;
        emit frameChanged();
    }

private:
    int m_tracks;
    QImage m_frame;
};

class ScreenMedia final : public CallMedia
{
public:
    std::shared_ptr<CallVideoStream> currentRemoteVideo() const override { return remote; }
    std::shared_ptr<CallVideoStream> localVideo() const override { return local; }
    bool mirror() const override { return mirrored; }
    void setMuted(bool) override { }
    QCoro::Task<void> setSpeaker(bool) override { co_return; }
    QCoro::Task<void> selectAudioInput(std::string) override { co_return; }
    QCoro::Task<void> selectAudioOutput(std::string) override { co_return; }
    QCoro::Task<void> selectCamera(std::string) override { co_return; }
    QCoro::Task<void> switchCamera() override { co_return; }
    QCoro::Task<void> startVideo() override { co_return; }
    QCoro::Task<void> stopVideo() override { co_return; }
    QCoro::Task<std::string> createOffer(bool) override { co_return std::string(); }
    QCoro::Task<std::string> answer(std::string) override { co_return std::string(); }
    QCoro::Task<void> applyAnswer(std::string) override { co_return; }
    QCoro::Task<void> rollbackOffer() override { co_return; }
    QCoro::Task<void> close() override { co_return; }

    // For a stream that changes during a call. Assigning remote directly emits nothing, so that
    // suits only the setup before the session is set.
    void setRemote(std::shared_ptr<CallVideoStream> stream)
    {
        remote = stream;
        emit remoteVideoChanged(std::move(stream));
    }

    std::shared_ptr<CallVideoStream> remote;
    std::shared_ptr<CallVideoStream> local;
    bool mirrored = true;
};

// The engine keeps pointers to this type, while openTestMedia creates one and so is defined only
// after the full class.
class FakeTestMedia;

class FakeMediaEngine final : public CallMediaEngine
{
public:
    QCoro::Task<std::vector<CallDeviceInfo>> list() override
    {
        // Counted on entry, so a listing still held at the gate, or one that then fails, is
        // included.
        ++listed;
        // The local copy keeps the latch alive while the coroutine is suspended, even if the test
        // resets or replaces gate meanwhile.
        const auto wait = gate;
        if (wait)
            co_await wait->wait();
        // Read after the wait, as devices is below: a test can change the result of a listing that
        // is already running.
        if (fails)
            throw CallFailure("Нет доступа к устройствам.");
        // Copies: this QCoro moves from what co_return names.
        co_return std::vector<CallDeviceInfo>(devices);
    }
    void announce() { emit changed(); }
    QCoro::Task<std::shared_ptr<CallTestMedia>> openTestMedia(
        std::string input, std::string output, bool capture) override;
    QCoro::Task<std::shared_ptr<CallVideoStream>> captureCamera(std::string deviceId) override
    {
        opened.push_back("camera " + deviceId);
        const auto wait = cameraGate;
        if (wait)
            co_await wait->wait();
        if (cameraFails)
            throw std::runtime_error("busy");
        auto stream = std::make_shared<FakeVideoStream>();
        // The first frame is there before the caller gets the stream, so it must be read with
        // currentFrame(); no frameChanged follows for it.
        stream->push(Qt::darkCyan);
        cameras.push_back(stream);
        co_return stream;
    }
    QCoro::Task<void> releaseCamera(std::shared_ptr<CallVideoStream> stream) override
    {
        released.push_back(stream);
        co_return;
    }

    std::vector<std::string> opened;
    std::vector<std::shared_ptr<FakeTestMedia>> media;
    bool openFails = false;
    // Counts only together with openFails, and picks an exception other than CallFailure.
    bool openFailsOddly = false;
    std::shared_ptr<CallLatch> openGate;
    std::vector<std::shared_ptr<FakeVideoStream>> cameras;
    std::vector<std::shared_ptr<CallVideoStream>> released;
    bool cameraFails = false;
    std::shared_ptr<CallLatch> cameraGate;
    std::vector<CallDeviceInfo> devices;
    bool fails = false;
    int listed = 0;
    std::shared_ptr<CallLatch> gate;
};

// One side of the audio test's loopback; the test sets the levels each reading gives.
class FakeTestMedia final : public CallTestMedia
{
public:
    QCoro::Task<std::string> createOffer() override { co_return std::string("offer"); }
    QCoro::Task<std::string> answer(std::string offer) override
    {
        answered = offer;
        co_return std::string("answer");
    }
    QCoro::Task<void> applyAnswer(std::string answer) override
    {
        applied = answer;
        co_return;
    }
    // Keeps the whole sequence of switches, so a test can check their order as well as the last
    // state.
    void setPlayback(bool on) override { playback.push_back(on); }
    QCoro::Task<CallAudioLevels> audioStats() override { co_return CallAudioLevels(levels); }
    QCoro::Task<void> close() override
    {
        closed = true;
        co_return;
    }

    std::string input, output;
    bool capture = false;
    std::string answered, applied;
    std::vector<bool> playback;
    CallAudioLevels levels;
    bool closed = false;
};

inline QCoro::Task<std::shared_ptr<CallTestMedia>> FakeMediaEngine::openTestMedia(
    std::string input, std::string output, bool capture)
{
    // Noted before the gate and before any failure, so refused attempts are listed too: input "a"
    // and output "b" with capture give "send a|b".
    opened.push_back((capture ? "send " : "receive ") + input + "|" + output);
    const auto wait = openGate;
    if (wait)
        co_await wait->wait();
    // The receiver opens only after the sender: a failing receiver leaves a sender to close.
    if (openFails && !capture) {
        if (openFailsOddly)
            throw std::runtime_error("pipeline");
        throw CallFailure("Нет доступа к микрофону.");
    }
    auto m = std::make_shared<FakeTestMedia>();
    m->input = input;
    m->output = output;
    m->capture = capture;
    // Added only on success, so media can be shorter than opened.
    media.push_back(m);
    co_return m;
}

class FakeScreenPort final : public CallScreenPort
{
public:
    std::optional<CallSession> session() const override { return current; }
    std::shared_ptr<CallMedia> media() const override { return currentMedia; }
    bool canInvite() const override { return invitable; }
    void hangUp() override { did.push_back("hangUp"); }
    void dismiss() override
    {
        did.push_back("dismiss");
        set(std::nullopt);
    }
    void accept() override { did.push_back("accept"); }
    void decline() override { did.push_back("decline"); }
    void toggleMute() override { did.push_back("toggleMute"); }
    void toggleVideo() override { did.push_back("toggleVideo"); }
    void toggleSpeaker() override { did.push_back("toggleSpeaker"); }
    void switchCamera() override { did.push_back("switchCamera"); }
    QCoro::Task<std::optional<std::string>> selectDevice(
        CallDeviceSlot slot, std::string deviceId) override
    {
        // The slot is written as its number: choosing mic-1 for the input gives "select 0 mic-1".
        did.push_back("select " + std::to_string(int(slot)) + " " + deviceId);
        const auto wait = selectGate;
        if (wait)
            co_await wait->wait();
        // An empty selectAnswer means success. A text is a refusal, and the slot keeps its earlier
        // device.
        if (!selectAnswer)
            chosen[slot] = deviceId;
        co_return std::optional<std::string>(selectAnswer);
    }
    std::string chosenDevice(CallDeviceSlot slot) const override
    {
        const auto found = chosen.find(slot);
        return found == chosen.end() ? std::string() : found->second;
    }
    std::shared_ptr<CallMediaEngine> engine() const override
    {
        // The explicit conversion gives both branches one pointer type.
        return realEngine ? realEngine : std::shared_ptr<CallMediaEngine>(deviceList);
    }
    QCoro::Task<std::optional<std::string>> storeDevice(
        CallDeviceSlot slot, std::string deviceId) override
    {
        // Stored before the signal, so a listener that asks chosenDevice() gets the new id.
        chosen[slot] = deviceId;
        emit settingsChanged();
        co_return std::optional<std::string>(storeAnswer);
    }

    void set(std::optional<CallSession> session)
    {
        // The new session is in place before sessionChanged, since listeners read it back through
        // session(); nullopt means there is no call.
        current = std::move(session);
        emit sessionChanged();
    }
    // Needs a current session to copy from, so call set() with one first.
    void change(const CallSession::Changes &changes) { set(current->copyWith(changes)); }

    std::optional<CallSession> current;
    bool invitable = false;
    std::shared_ptr<ScreenMedia> currentMedia = std::make_shared<ScreenMedia>();
    std::shared_ptr<FakeMediaEngine> deviceList = std::make_shared<FakeMediaEngine>();
    // The engine the program uses, when a test wants the real media.
    std::shared_ptr<CallMediaEngine> realEngine;
    std::map<CallDeviceSlot, std::string> chosen;
    std::optional<std::string> selectAnswer;
    std::optional<std::string> storeAnswer;
    std::shared_ptr<CallLatch> selectGate;
    std::vector<std::string> did;
};

// Builds an outgoing call whatever the phase, and leaves activeSince and the video flags for the
// test to fill in.
inline CallSession sessionIn(CallPhase phase, std::string name = "Боб Петров")
{
    CallSession s;
    s.callId = "c0ffee00-0000-4000-8000-000000000001";
    s.peerId = "peer";
    s.peerName = std::move(name);
    s.outgoing = true;
    s.phase = phase;
    return s;
}

// Several rounds let work that one event queues run as well, such as a coroutine resumed by a
// latch. It does not wait for time to pass, so timers need QTest::qWait.
inline void pump(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents();
}

} // namespace calls::test
