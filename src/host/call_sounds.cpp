/*
 * Answers call tone requests. A play request is checked, resolved to a file under the asset root
 * and handed to a player from the factory, while stopLoop ends the looping tone. The looping
 * player has a single slot that a new loop takes over; one-shot players gather in a list that
 * stopLoop does not touch.
 */
#include "host/call_sounds.h"

#include <QDir>
#include <QFileInfo>
#include <QVariantMap>
#include <algorithm>

namespace host {

CallSounds::CallSounds(QString assetRoot, SoundPlayerFactory players)
    : m_assetRoot(std::move(assetRoot))
    , m_players(std::move(players))
{ }

bool CallSounds::isAcceptedAsset(const QString &asset)
{
    // A match on the text alone: "assets/sounds/ring.wav" passes, "assets/sounds/../ring.wav" does
    // not. Whether the file exists is left to play().
    return asset.startsWith(QLatin1String("assets/sounds/")) && !asset.contains(QLatin1String(".."))
        && asset.endsWith(QLatin1String(".wav"));
}

void CallSounds::handle(
    const QString &method, const QVariant &argument, core::ChannelReplyCallback reply)
{
    if (method == QLatin1String("play")) {
        reply(play(argument));
    } else if (method == QLatin1String("stopLoop")) {
        if (m_loop)
            m_loop->stop();
        m_loop.reset();
        reply(core::ChannelReply::success());
    } else {
        reply(core::ChannelReply::notImplemented());
    }
}

core::ChannelReply CallSounds::play(const QVariant &argument)
{
    const auto failed = [] {
        return core::ChannelReply::error(
            QStringLiteral("call_sounds"), QStringLiteral("Cannot play sound"));
    };
    const QVariantMap map
        = argument.typeId() == QMetaType::QVariantMap ? argument.toMap() : QVariantMap {};
    const QVariant asset = map.value(QStringLiteral("asset"));
    if (asset.typeId() != QMetaType::QString || !isAcceptedAsset(asset.toString()))
        return failed();
    const QString file = QDir(m_assetRoot).filePath(asset.toString());
    if (!QFileInfo(file).isFile())
        return failed();
    auto player = m_players(file);
    if (!player)
        return failed();
    const QVariant loopFlag = map.value(QStringLiteral("loop"));
    // Only a real boolean true loops; a missing flag or the string "true" plays the tone once.
    const bool loop = loopFlag.typeId() == QMetaType::Bool && loopFlag.toBool();
    if (loop) {
        // The old loop ends only now that its successor exists, so a failed request leaves the
        // current tone running.
        if (m_loop)
            m_loop->stop();
        m_loop = std::move(player);
        m_loop->play(true);
    } else {
        // Finished one-shots are dropped here, not when they end, so oneShots() may count silent
        // ones.
        std::erase_if(m_shots, [](const auto &shot) { return !shot->playing(); });
        m_shots.push_back(std::move(player));
        m_shots.back()->play(false);
    }
    return core::ChannelReply::success();
}

} // namespace host
