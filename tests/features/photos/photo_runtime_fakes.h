/*
 * Lets tests drive the photo runtime without a network: they change the connection kinds through
 * the monitor and steer or inspect the store through its public fields. Downloads read the same
 * map that uploads fill.
 */
#pragma once

// Stand-ins for the photo runtime's outside: the connection monitor and the server's photo store.

#include "features/photos/application/photo_network_policy.h"
#include "features/photos/data/photos_api.h"
#include "features/photos/domain/photo_failure.h"

#include <QBuffer>
#include <QImage>
#include <map>
#include <qcoro/qcorotimer.h>

namespace photos::test {

inline std::vector<std::uint8_t> pickedJpeg(int width = 640, int height = 480)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return {bytes.begin(), bytes.end()};
}

class FakeMonitor final : public ConnectivityMonitor
{
public:
    std::set<ConnectionKind> kinds() const override { return m_kinds; }
    bool followsChanges() const override { return true; }
    // The new set is stored before the signal goes out, so a slot that calls kinds() sees it.
    // Setting an equal set signals as well.
    void set(std::set<ConnectionKind> kinds)
    {
        m_kinds = std::move(kinds);
        emit kindsChanged();
    }

private:
    std::set<ConnectionKind> m_kinds {ConnectionKind::Wifi};
};

// The server's photo store; downloads may be held until released or cancelled.
class FakeGateway final : public PhotoGateway
{
public:
    QCoro::Task<std::vector<std::uint8_t>> get(
        std::string photoId, std::optional<core::CancelToken> token) override
    {
        ++gets;
        ++waiting;
        // Checks every 5 ms, so clearing hold or cancelling the token takes effect at the next
        // wake-up, not at once.
        while (hold && !(token && token->isCancelled()))
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        // Lowered before either throw, so cancelled and missing downloads do not stay counted as
        // waiting. Cancellation is tested before the lookup and wins even when the photo exists.
        --waiting;
        if (token && token->isCancelled())
            throw PhotoFailure("Загрузка фотографии остановлена.");
        const auto found = blobs.find(photoId);
        if (found == blobs.end())
            throw PhotoFailure("Фотография больше недоступна.");
        // The stored blob stays in place, so the same photo can be downloaded again.
        auto copy = found->second;
        co_return copy;
    }
    QCoro::Task<void> upload(std::string photoId, std::vector<std::uint8_t> blob, std::int64_t,
        std::optional<core::CancelToken>) override
    {
        ++uploads;
        blobs[photoId] = std::move(blob);
        co_return;
    }

    std::map<std::string, std::vector<std::uint8_t>> blobs;
    int gets = 0;
    int uploads = 0;
    int waiting = 0;
    bool hold = false;
};

} // namespace photos::test
