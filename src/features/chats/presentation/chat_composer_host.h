#pragma once

// What the chat composer reaches outside the chats area: two settings, the typing signal, the
// photo runtime, the file picker and the clipboard image. App fills it; tests give fakes.

#include "features/chats/domain/chat_models.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace chats {

class ChatService;

using PickedPhoto = std::vector<std::uint8_t>;

// The account's photo runtime as the composer uses it.
class ComposerPhotos : public QObject
{
    Q_OBJECT
public:
    // Hands one photo with its caption to the chat; a failure's message reaches the page.
    using Send = std::function<QCoro::Task<void>(PickedPhoto, QString)>;

    virtual bool isClosed() const = 0;
    // Encodes, seals and caches the photo; the descriptor's JSON as a message carries it.
    virtual QCoro::Task<Json> prepare(PickedPhoto bytes) = 0;
    virtual QCoro::Task<void> release(std::string photoId) = 0;
    // The compose page's model over copies of the photos; the page calls `send` per photo.
    virtual QObject *composePage(std::vector<PickedPhoto> photos, Send send, QObject *parent) = 0;

signals:
    void closed();
};

struct ChatComposerHost
{
    std::function<bool()> sendTyping;
    std::function<bool()> sendLinkPreviews;
    // The account's chat service, for drafts; fails while there is none.
    std::function<QCoro::Task<std::shared_ptr<ChatService>>()> service;
    // The home screen's chat lines read the drafts again.
    std::function<void()> invalidatePreviews;
    // Posts the typing signal to the peer.
    std::function<QCoro::Task<void>(std::string peer)> typing;
    // Never fails: none on any problem.
    std::function<QCoro::Task<std::optional<LinkPreview>>(QString url)> fetchPreview;
    // Microseconds on a steady clock; empty: the system's.
    std::function<std::int64_t()> nowMicros;
    // Opens the photo runtime; fails (a core::Failure carries the message) when it cannot.
    std::function<QCoro::Task<std::shared_ptr<ComposerPhotos>>()> photos;
    // The clipboard's image, or none.
    std::function<QCoro::Task<std::optional<PickedPhoto>>()> clipboardImage;
    // The picked files' bytes; `select` asks the user for the files, `active` says whether they
    // are still wanted.
    std::function<QCoro::Task<std::vector<PickedPhoto>>(
        std::function<QCoro::Task<QStringList>()> select, std::function<bool()> active)>
        pick;
};

} // namespace chats
