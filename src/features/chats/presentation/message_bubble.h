#pragma once

// What one message bubble draws, worked out from the stored message: the text cut into link and
// search-match pieces, the reaction groups, the status label and the preview card's address.

#include "features/chats/domain/chat_models.h"

#include <QString>
#include <QUrl>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chats {

// In the order the chips are shown.
const std::vector<QString> &reactionSet();

struct ReactionGroup
{
    QString emoji;
    int count = 0;
    bool mine = false;
    bool operator==(const ReactionGroup &) const = default;
};

// Any reacting user other than the peer is the own account.
std::vector<ReactionGroup> reactionGroups(
    const std::map<std::string, std::string> &reactions, const std::string &peerId);
QString reactionLabel(const ReactionGroup &group);
// A plain name of one of the eight, for finding its chip; empty for any other emoji.
QString reactionKey(const QString &emoji);

struct TextPiece
{
    QString text;
    std::optional<QString> link;
    bool highlighted = false;
    bool operator==(const TextPiece &) const = default;
};

// `query` is lower-cased; matches do not overlap, and a text whose lower-cased form has another
// length gets none.
std::vector<TextPiece> textPieces(const QString &text, const QString &query);

struct TextColours
{
    QString text;
    QString link;
    QString highlight;
};
// Rich text for a text item; link pieces carry their address as the anchor.
QString richText(const std::vector<TextPiece> &pieces, const TextColours &colours);

// A preview card opens only a web address; its host, as it will be connected to, is what the card
// shows. None for anything else.
std::optional<QUrl> openablePreviewUrl(const QString &url);
QString previewCardHost(const QString &url);

// The count on an unread badge: the number up to 99, then "99+"; empty for none.
QString unreadBadgeText(int count);

QString statusLabel(MessageStatus status);
QString statusName(MessageStatus status);

} // namespace chats
