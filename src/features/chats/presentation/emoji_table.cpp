#include "features/chats/presentation/emoji_table.h"

namespace chats {

namespace {

QStringList split(const char *spaced)
{
    return QString::fromUtf8(spaced).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

const std::vector<EmojiCategory> &emojiCategories()
{
    // Written out with U+FE0F where the emoji carries it, so that every cell shows the emoji
    // form and not the text form.
    // clang-format off
    static const std::vector<EmojiCategory> table {
        {QStringLiteral("Смайлики"),
            split("😀 😃 😄 😁 😆 😅 😂 🤣 "
                  "😊 🙂 🙃 😉 😍 🥰 😘 😋 "
                  "😎 🤓 🤔 🤗 🤭 🤫 😴 🥱 "
                  "😮 😲 😳 🥺 😢 😭 😤 😡 "
                  "🤯 😱 😇 🥳 🤩 😏 😔 🤒 ")},
        {QStringLiteral("Жесты и сердца"),
            split("👍 👎 👋 🤚 👌 \u270C\uFE0F 🤞 🤟 "
                  "🤙 👏 🙌 🤝 🙏 💪 🫶 👀 "
                  "\u2764\uFE0F 🧡 💛 💚 💙 💜 🖤 🤍 "
                  "💔 💕 💞 💖 💘 💯 💋 💐 ")},
        {QStringLiteral("Природа"),
            split("🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 "
                  "🐨 🐯 🦁 🐮 🐸 🐵 🐔 🐧 "
                  "🐦 🦋 🐝 🐢 🐬 🐳 🌸 🌹 "
                  "🌻 🌲 🌿 🍀 \u2600\uFE0F 🌙 ⭐ 🌈 ")},
        {QStringLiteral("Еда"),
            split("🍎 🍐 🍊 🍋 🍌 🍉 🍇 🍓 "
                  "🍒 🍑 🥝 🥑 🥕 🌽 🍞 🧀 "
                  "🍔 🍟 🍕 🌮 🍣 🍜 🍦 🍩 "
                  "🍪 🎂 🍫 🍿 ☕ 🍵 🥤 🥂 ")},
        {QStringLiteral("Предметы"),
            split("🎉 🎊 🎈 🎁 🏆 ⚽ 🏀 🎾 "
                  "🎮 🎲 🎵 🎸 🎨 📚 \u270F\uFE0F 💡 "
                  "📱 💻 📷 🔑 🔒 🏠 🚗 🚀 "
                  "\u2708\uFE0F 🌍 🔥 ✨ ✅ ❌ ❓ \u26A0\uFE0F ")},
    };
    // clang-format on
    return table;
}

} // namespace chats
