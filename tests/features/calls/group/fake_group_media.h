/*
 * Takes the place of a group call's media in the controller tests, with no sound, picture or
 * network. Requests are mostly written as short lines into did, in the order they come, and saw()
 * looks them up. The public fields are the switches: a test sets them beforehand, and the next
 * question or request is answered accordingly.
 */
#pragma once

// Scripted media of a group run: it connects when the test says so, records
// what the controller asked of it, and fails the camera on demand.

#include "features/calls/domain/call_failure.h"
#include "features/calls/sfu/group_call_port.h"
#include "features/calls/sfu/sfu_calls_gateway.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace calls::test {

class FakeGroupMedia final : public GroupCallMedia
{
public:
    explicit FakeGroupMedia(bool video)
        : video(video)
    { }

    bool connected() const override { return up; }
    // Everyone is heard until a test puts the id into quiet.
    bool hears(const std::string &accountId) const override { return !quiet.contains(accountId); }
    std::shared_ptr<CallVideoStream> remoteVideo(const std::string &) const override
    {
        return nullptr;
    }
    std::shared_ptr<CallVideoStream> cameraVideo() const override { return nullptr; }
    QCoro::Task<void> selectCamera(std::string id) override { return record("select " + id); }
    QCoro::Task<void> switchCamera() override { return record("switch"); }
    QCoro::Task<void> selectAudioInput(std::string id) override { return record("input " + id); }
    QCoro::Task<void> selectAudioOutput(std::string id) override { return record("output " + id); }
    QCoro::Task<void> initialize(SfuTicket ticket, std::string identity) override
    {
        room = ticket.room;
        return record("initialize " + identity);
    }
    QCoro::Task<void> configureKeys(
        std::map<std::string, core::SecretBytes> keys, std::int64_t epoch) override
    {
        // Notes the number of keys, not the keys, so two keys for epoch 1 give "keys 2 1". It
        // comes before the throw, so a failed attempt is noted too.
        did.push_back("keys " + std::to_string(keys.size()) + " " + std::to_string(epoch));
        if (keysFailure)
            throw CallFailure(*keysFailure);
        co_return;
    }
    void suspend() override { did.push_back("suspend"); }
    void bridgeEpoch(const std::set<std::string> &members) override
    {
        std::string line = "bridge";
        // A std::set is walked in sorted order, so the line lists members by id, not by when they
        // joined.
        for (const auto &member : members)
            line += " " + member;
        did.push_back(std::move(line));
    }
    void hold(bool on) override { did.push_back(on ? "hold 1" : "hold 0"); }
    void mute(bool on) override { did.push_back(on ? "mute 1" : "mute 0"); }
    void camera(bool on) override { did.push_back(on ? "camera 1" : "camera 0"); }
    QCoro::Task<void> startVideo() override
    {
        did.push_back("startVideo");
        if (cameraBroken)
            throw CallFailure("Камера недоступна.");
        co_return;
    }
    QCoro::Task<void> stopVideo() override { return record("stopVideo"); }
    bool encrypted() const override { return up; }
    QCoro::Task<void> setSpeakerphone(bool) override
    {
        // The co_return below makes this a coroutine, so the failure reaches whoever awaits the
        // task rather than the plain call.
        throw CallFailure("Громкая связь недоступна.");
        co_return;
    }
    QCoro::Task<void> close() override
    {
        closed = true;
        co_return;
    }
    QCoro::Task<void> record(std::string what)
    {
        // A QCoro task starts at once, so the line is in did even before the result is awaited.
        did.push_back(std::move(what));
        co_return;
    }
    bool saw(const std::string &what) const
    {
        // Compares whole lines: "hold" does not find "hold 1".
        return std::find(did.begin(), did.end(), what) != did.end();
    }

    bool video = false;
    // One flag answers both connected() and encrypted().
    bool up = true;
    std::set<std::string> quiet; // participants whose media no longer arrives
    bool cameraBroken = false;
    std::optional<std::string> keysFailure; // what configureKeys fails with
    bool closed = false;
    std::string room;
    std::vector<std::string> did;
};

} // namespace calls::test
