#pragma once

// The account's photo runtime as the chat engine uses it: App links it in, so that the engine
// knows nothing of the photos area.

#include "features/chats/domain/chat_models.h"

#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace chats {

class ChatPhotoRuntime
{
public:
    virtual ~ChatPhotoRuntime() = default;
    // Keeps the photos of unsent messages, lets go of the rest.
    virtual QCoro::Task<void> reconcilePending(std::vector<std::string> photoIds) = 0;
    virtual QCoro::Task<void> retain(std::string photoId) = 0;
    // The photo's descriptor as its message carries it.
    virtual QCoro::Task<void> upload(Json descriptor) = 0;
    virtual QCoro::Task<void> release(std::string photoId) = 0;
};

} // namespace chats
