#pragma once

// The account's photos as the chat engine sees them, recording every call in order; uploads can
// be made to fail.

#include "features/chats/application/chat_photos.h"
#include "features/chats/domain/chat_failure.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace chats::test {

class RecordingPhotos final : public ChatPhotoRuntime
{
public:
    QCoro::Task<void> reconcilePending(std::vector<std::string> photoIds) override
    {
        std::string line = "reconcile:";
        for (const auto &id : photoIds)
            line += id + ";";
        calls.push_back(line);
        co_return;
    }
    QCoro::Task<void> retain(std::string photoId) override
    {
        calls.push_back("retain:" + photoId);
        co_return;
    }
    QCoro::Task<void> upload(Json descriptor) override
    {
        const auto id = descriptor.at("id").get<std::string>();
        calls.push_back("upload:" + id + (beforeUpload ? beforeUpload(id) : ""));
        if (uploadFailure)
            throw ChatFailure(*uploadFailure);
        co_return;
    }
    QCoro::Task<void> release(std::string photoId) override
    {
        calls.push_back("release:" + photoId);
        co_return;
    }

    std::vector<std::string> calls;
    std::optional<std::string> uploadFailure;
    // Adds to the upload's line what the test wants to know at that moment.
    std::function<std::string(const std::string &photoId)> beforeUpload;
};

} // namespace chats::test
