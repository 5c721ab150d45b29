#pragma once

// Two call media in one process, negotiated through the shared coturn with time-limited
// credentials, on GStreamer's test sources and ICE pinned to the loopback address.

#include "features/calls/media/media_sources.h"
#include "features/calls/media/webrtc_media.h"
#include "settle.h"
#include "turn_relay.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace calls::test {

inline std::vector<IceServerConfig> relayServers(const QString &name = QStringLiteral("alice"))
{
    auto &relay = TurnRelay::shared();
    // The name of a time-limited credential carries ':' and its MAC '/', '+' or '=' (escaped).
    const auto username = QString::number(QDateTime::currentSecsSinceEpoch() + 600) + ":" + name;
    return {{{relay.url().toStdString()}, username.toStdString(),
        TurnRelay::credentialFor(relay.secret(), username).toStdString()}};
}

class MediaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TurnRelay::available())
            GTEST_SKIP() << "coturn is not installed";
        MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
    }

    void TearDown() override
    {
        for (const auto &media : m_opened)
            settle(media->close(), std::chrono::seconds(5));
        MediaSources::setForTests(std::nullopt);
    }

    std::shared_ptr<WebRtcMedia> open(
        std::vector<IceServerConfig> servers, bool relayOnly = true, bool capture = true)
    {
        auto opened = settle(WebRtcMedia::open(std::move(servers), relayOnly, {}, {}, capture));
        if (!opened.succeeded())
            throw std::runtime_error("media did not open");
        m_opened.push_back(*opened.value);
        return *opened.value;
    }

    // Caller's offer, callee's answer, applied: both sides' descriptions as sent.
    std::pair<std::string, std::string> negotiate(
        WebRtcMedia &caller, WebRtcMedia &callee, bool receiveVideo = false)
    {
        auto offer = settle(caller.createOffer(receiveVideo));
        if (!offer.succeeded())
            throw std::runtime_error("no offer");
        auto answer = settle(callee.answer(*offer.value));
        if (!answer.succeeded())
            throw std::runtime_error("no answer");
        if (!settle(caller.applyAnswer(*answer.value)).succeeded())
            throw std::runtime_error("answer not applied");
        return {*offer.value, *answer.value};
    }

    std::vector<std::shared_ptr<WebRtcMedia>> m_opened;
};

} // namespace calls::test
