#pragma once

// The small value types the chat engine passes around: a stored message seen read-only, the
// delivery state of an own message, a chat-list line, a link preview and the server's copy of
// a message that the vault caches for an open chat.

#include "core/time/utc_time.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace chats {

using Json = nlohmann::ordered_json;

inline constexpr const char *kPhotoPlaceholder = "Фотография — обновите приложение для просмотра.";

enum class MessageStatus { Paused, Pending, Sent, Delivered, Read };

struct LinkPreview
{
    std::string url;
    std::string title;
    std::optional<std::string> description;

    bool operator==(const LinkPreview &) const = default;
    Json toJson() const;
    // None unless "url" and "title" are texts; a description that is not a text is dropped.
    static std::optional<LinkPreview> fromJson(const Json &object);
};

struct ChatPreview
{
    std::optional<std::string> text;
    std::optional<core::UtcTime> time;
    bool own = false;
    bool pending = false;
    std::optional<std::string> draft;
    std::optional<MessageStatus> status;
    bool pinned = false;
    bool muted = false;
    // The last message is a photo; `text` is then its caption or the placeholder alone.
    bool photo = false;

    bool operator==(const ChatPreview &) const = default;
    // Exactly "text", "time", "own", "pending".
    Json toJson() const;
};

// The server's copy of one message of a chat's history.
struct HistoryCopy
{
    std::int64_t revision = 0;
    Json content = Json::object();
    std::optional<std::int64_t> created;
    // The revision is the one sealed inside the record, not only the server's number.
    bool sealed = false;

    bool operator==(const HistoryCopy &) const = default;
    Json toJson() const;
    // Throws FormatError unless "revision" is an integer, "content" an object, "created" an
    // integer or absent and "sealed" true or absent.
    static HistoryCopy fromJson(const Json &json);
    // Whether this copy is older than `held` and must not replace it: a lower revision, a record
    // written before revisions were sealed where the held one carries its revision, or an
    // unsealed record whose edits are behind the held one's (deleted, edit sequence, edited).
    bool olderThan(const HistoryCopy &held) const;
};

// A read-only view of one stored message map. Copies share the map: a view holding thousands of
// messages is copied cheaply, and a message read again unchanged can be the very same value.
class LocalMessage
{
public:
    explicit LocalMessage(Json map);
    explicit LocalMessage(std::shared_ptr<const Json> map);

    const Json &map() const { return *m_map; }
    const std::shared_ptr<const Json> &shared() const { return m_map; }
    // The same value, not merely an equal one: a message kept unchanged since it was read.
    bool sameValue(const LocalMessage &other) const { return m_map == other.m_map; }
    std::string id() const;
    core::UtcTime time() const;
    std::string text() const;
    std::string photoCaption() const;
    std::optional<std::string> kind() const;
    std::optional<std::string> sender() const;
    bool pending() const { return flag("pending"); }
    bool hidden() const { return flag("hidden"); }
    bool deleted() const { return flag("deleted"); }
    bool edited() const { return flag("edited"); }
    bool visible() const { return !kind() && !deleted() && !hidden(); }
    bool paused() const;
    std::optional<std::int64_t> sequence() const;
    std::optional<std::string> photoId() const;
    std::optional<LinkPreview> preview() const;
    std::map<std::string, std::string> reactions() const;
    std::optional<std::int64_t> timer() const;

private:
    bool flag(const char *key) const;
    std::shared_ptr<const Json> m_map;
};

} // namespace chats
