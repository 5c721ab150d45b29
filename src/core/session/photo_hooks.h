#pragma once

// What the chat engine asks of the account's photos. The photo area fills these in when it is
// set up; each call waits for the account's photo runtime first. Failures are core::Failure
// with a message ready to show (the chat engine passes it on as its own failure).

#include "core/state/provider.h"

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>

namespace core::session {

struct PhotoHooks
{
    // Just before a message with a photo is posted: the photo's sealed blob goes to the server
    // unless it was confirmed less than 12 hours ago. The argument is the message's photo
    // descriptor ("v", "id", "key", "width", "height", "byteLength").
    std::function<QCoro::Task<void>(nlohmann::ordered_json descriptor)> upload;
    // A photo is needed again by a message being sent: kept out of eviction.
    std::function<QCoro::Task<void>(std::string photoId)> retain;
    // No stored message refers to the photo any longer: unpinned, free to evict.
    std::function<QCoro::Task<void>(std::string photoId)> release;
    // At chat engine start: exactly the photos of pending messages stay pinned.
    std::function<QCoro::Task<void>(std::set<std::string> photoIds)> reconcilePending;
};

extern const state::Provider<PhotoHooks> photoHooksProvider;

} // namespace core::session
