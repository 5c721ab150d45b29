#include "chat_history_link.h"

#include "core/state/container.h"
#include "features/chats/domain/chat_failure.h"
#include "features/history/application/chat_states.h"
#include "features/history/application/history_providers.h"
#include "features/history/domain/history_failure.h"

namespace app {

HistoryChatStateSharing::HistoryChatStateSharing(Source source)
    : m_source(std::move(source))
{ }

QCoro::Task<std::int64_t> HistoryChatStateSharing::put(
    std::string peer, chats::Json state, std::int64_t expected)
{
    const auto states = co_await m_source();
    bool conflict = false;
    std::int64_t revision = 0;
    try {
        const auto copy = co_await states->put(std::move(peer), std::move(state), expected);
        revision = copy.revision;
    } catch (const history::HistoryFailure &failure) {
        if (!failure.conflict())
            throw;
        conflict = true;
    }
    if (conflict)
        throw chats::SharedStateConflict();
    co_return revision;
}

QCoro::Task<std::optional<chats::SharedChatState>> HistoryChatStateSharing::get(std::string peer)
{
    const auto states = co_await m_source();
    auto copy = co_await states->get(std::move(peer));
    std::optional<chats::SharedChatState> shared;
    if (copy)
        shared = chats::SharedChatState {copy->revision, std::move(copy->content)};
    co_return shared;
}

namespace {

QCoro::Task<std::shared_ptr<history::ChatStates>> openStates(
    std::shared_ptr<history::HistoryKeyHolder> key,
    std::shared_ptr<history::HistoryGateway> gateway)
{
    auto opened = co_await key->value();
    co_return std::make_shared<history::ChatStates>(std::move(opened), std::move(gateway));
}

} // namespace

void installChatHistoryLink(core::state::Container &container)
{
    container.overrideWith(chats::chatStateSharingProvider,
        [](core::state::Ref &ref) -> std::shared_ptr<chats::ChatStateSharing> {
            auto key = ref.watch(history::historyKeyProvider);
            auto gateway = ref.watch(history::historyGatewayProvider);
            return std::make_shared<HistoryChatStateSharing>(
                [key, gateway] { return openStates(key, gateway); });
        });
}

} // namespace app
