#include "features/calls/sfu/sfu_personal_media.h"

#include "features/calls/domain/call_failure.h"

namespace calls {
namespace {

[[noreturn]] void replaced()
{
    throw CallFailure("Личный SDP уже заменён SFU.");
}

} // namespace

SfuPersonalMedia::SfuPersonalMedia(
    std::shared_ptr<GroupCallMedia> media, std::string peerId, Controls controls)
    : m_media(std::move(media))
    , m_peerId(std::move(peerId))
    , m_controls(std::move(controls))
{
    // Every change of the group media may change both: its hold and keys decide the peer's video
    // as much as the room does.
    const auto changed = [this] {
        emit connectionChanged(connection());
        emit remoteVideoChanged(currentRemoteVideo());
    };
    connect(m_media.get(), &GroupCallMedia::connectionChanged, this, changed);
    connect(m_media.get(), &GroupCallMedia::roomChanged, this, changed);
}

MediaConnection SfuPersonalMedia::connection() const
{
    if (!m_media->connected())
        return MediaConnection::lost;
    // The unit keeps a peer whose program died in the room for a while, and the connection to
    // the unit says nothing of the peer: only the peer's media tells.
    const bool pair = !m_controls.pair || m_controls.pair();
    if (pair && !m_media->hears(m_peerId))
        return MediaConnection::lost;
    return MediaConnection::connected;
}

std::shared_ptr<CallVideoStream> SfuPersonalMedia::currentRemoteVideo() const
{
    return m_media->remoteVideo(m_peerId);
}

std::shared_ptr<CallVideoStream> SfuPersonalMedia::localVideo() const
{
    return m_media->cameraVideo();
}

void SfuPersonalMedia::setMuted(bool muted)
{
    if (m_controls.mute)
        m_controls.mute(muted);
}

QCoro::Task<void> SfuPersonalMedia::setSpeaker(bool on)
{
    if (m_controls.speaker)
        co_await m_controls.speaker(on);
}

QCoro::Task<void> SfuPersonalMedia::selectAudioInput(std::string deviceId)
{
    return m_media->selectAudioInput(std::move(deviceId));
}

QCoro::Task<void> SfuPersonalMedia::selectAudioOutput(std::string deviceId)
{
    return m_media->selectAudioOutput(std::move(deviceId));
}

QCoro::Task<void> SfuPersonalMedia::selectCamera(std::string deviceId)
{
    return m_media->selectCamera(std::move(deviceId));
}

QCoro::Task<void> SfuPersonalMedia::switchCamera()
{
    return m_media->switchCamera();
}

QCoro::Task<void> SfuPersonalMedia::startVideo()
{
    if (m_controls.camera)
        co_await m_controls.camera(true);
}

QCoro::Task<void> SfuPersonalMedia::stopVideo()
{
    if (m_controls.camera)
        co_await m_controls.camera(false);
}

QCoro::Task<std::string> SfuPersonalMedia::createOffer(bool receiveVideo)
{
    (void)receiveVideo;
    replaced();
    co_return std::string();
}

QCoro::Task<std::string> SfuPersonalMedia::answer(std::string offer)
{
    (void)offer;
    replaced();
    co_return std::string();
}

QCoro::Task<void> SfuPersonalMedia::applyAnswer(std::string answer)
{
    (void)answer;
    replaced();
    co_return;
}

QCoro::Task<void> SfuPersonalMedia::rollbackOffer()
{
    co_return;
}

QCoro::Task<void> SfuPersonalMedia::close()
{
    // Nothing to end: the group call controller owns the group media and closes it.
    co_return;
}

} // namespace calls
