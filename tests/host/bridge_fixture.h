#pragma once

// A device bridge on an in-process channel pair, with recording stand-ins for the desktop's
// audio and idle inhibitor, a clipboard the test fills, and a throw-away profile folder.

#include "core/channels/host_channel.h"
#include "core/channels/local_messenger.h"
#include "host/autostart.h"
#include "host/call_activities.h"
#include "host/call_sounds.h"
#include "host/device_bridge.h"
#include "settle.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace host_testing {

// Totals over all players of one fixture. A player that has been dropped still counts here.
struct PlayerLog
{
    int created = 0;
    int stopped = 0;
};

class RecordingPlayer final : public host::SoundPlayer
{
public:
    explicit RecordingPlayer(std::shared_ptr<PlayerLog> log)
        : m_log(std::move(log))
    {
        ++m_log->created;
    }
    void play(bool loop) override
    {
        m_playing = true;
        m_loop = loop;
    }
    void stop() override
    {
        m_playing = false;
        ++m_log->stopped;
    }
    // A loop plays until it is stopped. A one-shot tone plays until it is stopped or finishAll is
    // set.
    bool playing() const override { return m_playing && (m_loop || !finishAll); }

    // Static, so it reaches every player in every fixture: a test that sets it must clear it
    // again, or later tests see their tones finished.
    static inline bool finishAll = false; // one-shot tones report finished while set

private:
    std::shared_ptr<PlayerLog> m_log;
    bool m_playing = false;
    bool m_loop = false;
};

class RecordingInhibitor final : public host::AwakeInhibitor
{
public:
    explicit RecordingInhibitor(std::shared_ptr<std::vector<quint32>> held)
        : m_held(std::move(held))
    { }
    // Tokens count up from 1 and are not used again. A refusal gives no token and records nothing.
    std::optional<quint32> hold(const QString &) override
    {
        if (refuse)
            return std::nullopt;
        m_held->push_back(++m_next);
        return m_next;
    }
    void release(quint32 token) override { std::erase(*m_held, token); }
    bool refuse = false;

private:
    std::shared_ptr<std::vector<quint32>> m_held;
    quint32 m_next = 0;
};

// Only a success fills value, and only a channel failure fills code and message.
struct Answer
{
    core::ChannelReply::Kind kind;
    QVariant value;
    QString code;
    QString message;
};

class BridgeFixture
{
public:
    BridgeFixture()
    {
        EXPECT_TRUE(root.isValid());
        QDir(root.path()).mkpath(QStringLiteral("assets/sounds"));
        for (const char *name : {"incoming", "mic_on"}) {
            QFile tone(root.filePath(QStringLiteral("assets/sounds/%1.wav").arg(name)));
            EXPECT_TRUE(tone.open(QIODevice::WriteOnly));
            // Four bytes are enough: the recording player does not open the file, so it only has
            // to exist.
            tone.write("RIFF");
        }
        auto sounds = std::make_unique<host::CallSounds>(
            root.path(), [log = players](const QString &) -> std::unique_ptr<host::SoundPlayer> {
                return std::make_unique<RecordingPlayer>(log);
            });
        auto inhibitorObject = std::make_unique<RecordingInhibitor>(held);
        // The plain pointers here and below are taken before ownership moves into the bridge. They
        // are valid only as long as the bridge lives, so don't use them after bridge.reset().
        inhibitor = inhibitorObject.get();
        auto activities = std::make_unique<host::CallActivities>(std::move(inhibitorObject));
        soundsView = sounds.get();
        activitiesView = activities.get();
        bridge = std::make_unique<host::DeviceBridge>(pair.host(),
            host::DeviceBridge::Services {
                .profileDirectory = profilePath(),
                .clipboard = [this] { return clipboard.get(); },
                .sounds = std::move(sounds),
                .activities = std::move(activities),
                .autostart = std::make_unique<host::Autostart>(
                    autostartPath(), QStringLiteral("/opt/vesk/Vesk"), QStringLiteral("default")),
            });
    }

    QString profilePath() const { return root.filePath(QStringLiteral("profile")); }
    QString autostartPath() const { return root.filePath(QStringLiteral("autostart")); }

    // One call from App's side, answered through the channel as App sees it.
    Answer call(const QString &channel, const QString &method, const QVariant &argument = {})
    {
        // The pair owns the app end, so this shared pointer gets a deleter that does nothing.
        std::shared_ptr<core::HostMessenger> end(&pair.app(), [](core::HostMessenger *) {});
        const auto outcome = settle(core::HostChannel(end, channel).invoke(method, argument));
        if (outcome.succeeded())
            return {core::ChannelReply::Kind::Success, *outcome.value, {}, {}};
        const auto failure = outcome.failure<core::ChannelException>();
        if (!failure) {
            // Any failure other than a channel reply fails the test at once; the returned kind is
            // only a filler.
            ADD_FAILURE() << "the call did not answer";
            return {core::ChannelReply::Kind::NoHandler, {}, {}, {}};
        }
        return {failure->kind(), {}, failure->code(), failure->message()};
    }

    QTemporaryDir root;
    core::LocalMessengerPair pair;
    std::unique_ptr<QMimeData> clipboard = std::make_unique<QMimeData>();
    std::shared_ptr<PlayerLog> players = std::make_shared<PlayerLog>();
    std::shared_ptr<std::vector<quint32>> held = std::make_shared<std::vector<quint32>>();
    RecordingInhibitor *inhibitor = nullptr;
    host::CallSounds *soundsView = nullptr;
    host::CallActivities *activitiesView = nullptr;
    // Declared last and so destroyed first, while the channel pair, the clipboard and the folder
    // still exist.
    std::unique_ptr<host::DeviceBridge> bridge;
};

// Lets a test write a channel argument as a braced list. If a key is repeated, the last value
// stays.
inline QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> members)
{
    QVariantMap result;
    for (const auto &[key, value] : members)
        result.insert(key, value);
    return result;
}

} // namespace host_testing
