/*
 * Stands in for the media engine a call controller drives, so a test can steer each step and read
 * back what was asked of it. Operations that can fail check their failure switch first and record
 * only afterwards, so the lists and counters hold successes alone. Answering and camera switching
 * can also be held on a latch, which lets a test act while they are unfinished. Nothing here moves
 * the connection state by itself: the test does that through connect().
 */
#pragma once

// Scripted media for the controller's tests: descriptions are plain texts, the connection
// state moves when the test says so, and every call the controller makes is written down.

#include "features/calls/controller/call_latch.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/domain/call_failure.h"

#include <string>
#include <vector>

class FakeCallMedia final : public calls::CallMedia
{
public:
    explicit FakeCallMedia(std::string offer)
        : m_offer(std::move(offer))
    { }

    std::shared_ptr<calls::CallVideoStream> currentRemoteVideo() const override { return {}; }
    std::shared_ptr<calls::CallVideoStream> localVideo() const override { return {}; }
    bool mirror() const override { return true; }
    void setMuted(bool muted) override { this->muted = muted; }
    QCoro::Task<void> setSpeaker(bool on) override
    {
        if (speakerFails)
            throw calls::CallFailure("Нет устройства вывода.");
        speaker = on;
        // With no co_await in the body, this co_return is what makes the function a coroutine, so
        // the throw above reaches whoever awaits the task instead of the direct caller.
        co_return;
    }
    // The prefix tells the three kinds of device apart in the one shared list: id "cam-2" is
    // recorded as "camera cam-2".
    QCoro::Task<void> selectAudioInput(std::string id) override { return select("input " + id); }
    QCoro::Task<void> selectAudioOutput(std::string id) override { return select("output " + id); }
    QCoro::Task<void> selectCamera(std::string id) override { return select("camera " + id); }
    QCoro::Task<void> switchCamera() override
    {
        // The local copy keeps the latch alive while this coroutine is suspended, even if the test
        // resets the member meanwhile.
        if (const auto held = holdSwitch)
            co_await held->wait();
        // Read after the wait, so a failure set while the switch is held still takes effect.
        if (switchFailure)
            std::rethrow_exception(switchFailure);
        ++switches;
    }
    QCoro::Task<void> startVideo() override
    {
        if (cameraFails)
            throw calls::CallFailure("Нет камеры.");
        videoOn = true;
        co_return;
    }
    QCoro::Task<void> stopVideo() override
    {
        videoOn = false;
        co_return;
    }
    // The first offer is the call's; each later one is told apart by its number.
    QCoro::Task<std::string> createOffer(bool receiveVideo) override
    {
        // Recorded before the text is built, so the size already counts this offer: the second
        // call sees 2 and appends " re-offer 1".
        offersCreated.push_back(receiveVideo);
        // A copy: a member named in co_return is moved from.
        std::string offer = m_offer;
        if (offersCreated.size() > 1)
            offer += " re-offer " + std::to_string(offersCreated.size() - 1);
        co_return offer;
    }
    QCoro::Task<std::string> answer(std::string offer) override
    {
        if (const auto held = holdAnswer)
            co_await held->wait();
        if (answerFails)
            throw std::runtime_error("cannot answer");
        // A held or failed answer is not listed yet, so the size tells how many were really
        // produced.
        offersAnswered.push_back(offer);
        co_return "v=0 answer to " + offer;
    }
    QCoro::Task<void> applyAnswer(std::string answer) override
    {
        if (applyFails)
            throw calls::CallFailure("Описание не принято.");
        answersApplied.push_back(answer);
        co_return;
    }
    QCoro::Task<void> rollbackOffer() override
    {
        if (rollbackFails)
            throw std::runtime_error("cannot withdraw");
        ++rollbacks;
        co_return;
    }
    QCoro::Task<void> close() override
    {
        closed = true;
        co_return;
    }

    void connect(calls::MediaConnection state) { emit connectionChanged(state); }

    // Taken by value so that the coroutine owns the text, as the callers pass temporaries.
    QCoro::Task<void> select(std::string what)
    {
        if (selectFails)
            throw std::runtime_error("device gone");
        selected.push_back(std::move(what));
        co_return;
    }

    bool muted = false;
    bool speaker = false;
    bool speakerFails = false;
    bool videoOn = false;
    bool cameraFails = false;
    bool closed = false;
    bool selectFails = false;
    std::vector<std::string> selected;
    std::vector<std::string> offersAnswered;
    std::vector<std::string> answersApplied;
    // receiveVideo of every offer made.
    std::vector<bool> offersCreated;
    bool answerFails = false, applyFails = false, rollbackFails = false;
    int rollbacks = 0, switches = 0;
    // Null means the switch succeeds; a set failure is thrown on every switch until the test
    // replaces it.
    std::exception_ptr switchFailure;
    // While set, answers and camera switches wait for it to open.
    std::shared_ptr<calls::CallLatch> holdAnswer, holdSwitch;

private:
    std::string m_offer;
};
