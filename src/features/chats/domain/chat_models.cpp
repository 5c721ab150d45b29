#include "features/chats/domain/chat_models.h"

#include "core/failure/failure.h"
#include "features/history/domain/record_merge.h"

#include <stdexcept>
#include <tuple>

namespace chats {

namespace {

const std::string kPlaceholderParagraph = std::string(kPhotoPlaceholder) + "\n\n";

} // namespace

Json LinkPreview::toJson() const
{
    Json json {{"url", url}, {"title", title}};
    if (description)
        json["description"] = *description;
    return json;
}

std::optional<LinkPreview> LinkPreview::fromJson(const Json &object)
{
    if (!object.is_object())
        return std::nullopt;
    const auto url = object.find("url");
    const auto title = object.find("title");
    if (url == object.end() || !url->is_string() || title == object.end() || !title->is_string())
        return std::nullopt;
    LinkPreview preview {url->get<std::string>(), title->get<std::string>(), std::nullopt};
    const auto description = object.find("description");
    if (description != object.end() && description->is_string())
        preview.description = description->get<std::string>();
    return preview;
}

Json ChatPreview::toJson() const
{
    return Json {{"text", text ? Json(*text) : Json(nullptr)},
        {"time", time ? Json(time->toIso8601()) : Json(nullptr)}, {"own", own},
        {"pending", pending}};
}

Json HistoryCopy::toJson() const
{
    Json json {{"revision", revision}, {"content", content}};
    if (created)
        json["created"] = *created;
    if (sealed)
        json["sealed"] = true;
    return json;
}

HistoryCopy HistoryCopy::fromJson(const Json &json)
{
    if (!json.is_object())
        throw core::FormatError("history copy is not an object");
    const auto revision = json.find("revision");
    const auto content = json.find("content");
    if (revision == json.end() || !revision->is_number_integer())
        throw core::FormatError("history copy without an integer revision");
    if (content == json.end() || !content->is_object())
        throw core::FormatError("history copy without content");
    HistoryCopy copy {revision->get<std::int64_t>(), *content, std::nullopt};
    const auto created = json.find("created");
    if (created != json.end()) {
        if (!created->is_number_integer())
            throw core::FormatError("history copy with a malformed creation position");
        copy.created = created->get<std::int64_t>();
    }
    const auto sealed = json.find("sealed");
    if (sealed != json.end()) {
        if (*sealed != true)
            throw core::FormatError("history copy with a malformed seal mark");
        copy.sealed = true;
    }
    return copy;
}

namespace {

// How far a record's edits have gone: a deletion is final, a higher edit sequence is later, and an
// edit without a sequence is later than no edit. Edits never go back, so a lower rank is an older
// version whatever number the server gave it.
std::tuple<bool, std::int64_t, bool> editRank(const Json &content)
{
    const auto flag = [&](const char *key) {
        const auto it = content.find(key);
        return it != content.end() && it->is_boolean() && it->get<bool>();
    };
    return {flag("deleted"), history::editSequenceOf(content), flag("edited")};
}

} // namespace

bool HistoryCopy::olderThan(const HistoryCopy &held) const
{
    if (revision < held.revision || (held.sealed && !sealed))
        return true;
    // Without a sealed revision the server's number orders nothing: the edit state does.
    return !sealed && editRank(content) < editRank(held.content);
}

LocalMessage::LocalMessage(Json map)
    : LocalMessage(std::make_shared<const Json>(std::move(map)))
{ }

LocalMessage::LocalMessage(std::shared_ptr<const Json> map)
    : m_map(std::move(map))
{
    if (!m_map || !m_map->is_object())
        throw core::FormatError("stored message is not an object");
}

bool LocalMessage::flag(const char *key) const
{
    const auto it = m_map->find(key);
    return it != m_map->end() && it->is_boolean() && it->get<bool>();
}

std::string LocalMessage::id() const
{
    const auto it = m_map->find("id");
    if (it == m_map->end() || !it->is_string())
        throw core::FormatError("stored message without id");
    return it->get<std::string>();
}

core::UtcTime LocalMessage::time() const
{
    const auto it = m_map->find("time");
    if (it == m_map->end() || !it->is_string())
        throw core::FormatError("stored message without time");
    return core::UtcTime::parse(it->get<std::string>());
}

std::string LocalMessage::text() const
{
    const auto it = m_map->find("text");
    if (it == m_map->end() || !it->is_string())
        throw core::FormatError("stored message without text");
    auto text = it->get<std::string>();
    const auto photo = m_map->find("photo");
    if (photo != m_map->end() && photo->is_object() && text.starts_with(kPlaceholderParagraph))
        text.erase(0, kPlaceholderParagraph.size());
    return text;
}

std::string LocalMessage::photoCaption() const
{
    auto value = text();
    return value == kPhotoPlaceholder ? std::string() : value;
}

std::optional<std::string> LocalMessage::kind() const
{
    const auto it = m_map->find("kind");
    if (it == m_map->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> LocalMessage::sender() const
{
    const auto it = m_map->find("sender");
    if (it == m_map->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool LocalMessage::paused() const
{
    if (!pending())
        return false;
    const auto consent = m_map->find("consentId");
    const bool noConsent = consent == m_map->end() || consent->is_null();
    return flag("paused") || (!flag("queued") && noConsent);
}

std::optional<std::int64_t> LocalMessage::sequence() const
{
    const auto it = m_map->find("sequence");
    if (it == m_map->end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> LocalMessage::photoId() const
{
    const auto photo = m_map->find("photo");
    if (photo == m_map->end() || !photo->is_object())
        return std::nullopt;
    const auto id = photo->find("id");
    if (id == photo->end() || !id->is_string())
        return std::nullopt;
    return id->get<std::string>();
}

std::optional<LinkPreview> LocalMessage::preview() const
{
    const auto it = m_map->find("preview");
    if (it == m_map->end() || !it->is_object())
        return std::nullopt;
    return LinkPreview::fromJson(*it);
}

std::map<std::string, std::string> LocalMessage::reactions() const
{
    std::map<std::string, std::string> result;
    const auto it = m_map->find("reactions");
    if (it == m_map->end() || !it->is_object())
        return result;
    for (const auto &[account, emoji] : it->items()) {
        if (emoji.is_string())
            result.emplace(account, emoji.get<std::string>());
    }
    return result;
}

std::optional<std::int64_t> LocalMessage::timer() const
{
    const auto it = m_map->find("timer");
    if (it == m_map->end() || !it->is_object())
        return std::nullopt;
    const auto ttl = it->find("ttl");
    if (ttl == it->end() || !ttl->is_number_integer())
        return std::nullopt;
    return ttl->get<std::int64_t>();
}

} // namespace chats
