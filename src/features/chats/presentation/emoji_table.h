#pragma once

// The emoji picker's table: five categories in a fixed order, 168 emoji in all.

#include <QString>
#include <QStringList>
#include <vector>

namespace chats {

struct EmojiCategory
{
    QString name;
    QStringList emoji;
};

const std::vector<EmojiCategory> &emojiCategories();

} // namespace chats
