#pragma once

// "zemaro/call_sounds": call tones from the program's assets, one looping tone at a time and
// any number of one-shot tones beside it.

#include "core/channels/host_messenger.h"

#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace host {

class SoundPlayer
{
public:
    virtual ~SoundPlayer() = default;
    virtual void play(bool loop) = 0;
    virtual void stop() = 0;
    virtual bool playing() const = 0;
};

// Makes a player for a file; nullptr when the file cannot be played.
using SoundPlayerFactory = std::function<std::unique_ptr<SoundPlayer>(const QString &file)>;

// Players on the system's audio output.
SoundPlayerFactory systemSoundPlayers();

class CallSounds
{
public:
    // `assetRoot` is the folder that holds "assets/".
    CallSounds(QString assetRoot, SoundPlayerFactory players);
    void handle(const QString &method, const QVariant &argument, core::ChannelReplyCallback reply);

    bool looping() const { return m_loop != nullptr; }
    std::size_t oneShots() const { return m_shots.size(); }

    // "assets/sounds/<name>.wav" with no way out of that folder.
    static bool isAcceptedAsset(const QString &asset);

private:
    core::ChannelReply play(const QVariant &argument);

    QString m_assetRoot;
    SoundPlayerFactory m_players;
    std::unique_ptr<SoundPlayer> m_loop;
    std::vector<std::unique_ptr<SoundPlayer>> m_shots;
};

} // namespace host
