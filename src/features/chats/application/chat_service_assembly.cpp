/*
 * Assembles a chat service in awaited steps and asks stillCurrent() before the vault opens, after
 * it opens and after any photo reconciliation, since the account can change during an await. The
 * outbox starts last, once those checks have passed. The returned handle shares the vault with the
 * service and shuts both down in dispose().
 */
#include "features/chats/application/chat_service_assembly.h"

#include "features/chats/data/chats_api.h"
#include "features/chats/domain/chat_failure.h"

namespace chats {

namespace {

const char *kAccountChanged = "Аккаунт изменился.";

bool stillCurrent(const ChatServiceInputs &inputs)
{
    // Without a callback the build counts as current.
    return !inputs.current || inputs.current();
}

} // namespace

QCoro::Task<void> ChatServiceHandle::dispose()
{
    co_await m_vault->close();
    co_await m_service->dispose();
}

QCoro::Task<std::shared_ptr<ChatServiceHandle>> openChatService(ChatServiceInputs inputs)
{
    if (!stillCurrent(inputs))
        throw ChatFailure(kAccountChanged);
    const auto path = inputs.directory + "/" + inputs.accountId + ".sqlite";
    auto vault
        = co_await ChatVault::open(path, inputs.accountId, inputs.historyKey, inputs.keychain);
    if (!stillCurrent(inputs)) {
        co_await vault->close();
        throw ChatFailure(kAccountChanged);
    }
    if (inputs.barrier)
        vault->registerWith(*inputs.barrier);
    auto service = std::make_shared<ChatService>(inputs.accountId, vault,
        std::make_shared<ChatsApi>(inputs.http, inputs.deviceSecret), inputs.chatStates);
    service->setCallHistory(inputs.callHistory);
    if (inputs.photos) {
        service->setPhotos(inputs.photos);
        // Kept for later because C++ does not allow co_await inside a catch handler, and the vault
        // must be closed before the error goes on.
        std::exception_ptr failure;
        try {
            co_await inputs.photos->reconcilePending(co_await service->pendingPhotoIds());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure || !stillCurrent(inputs)) {
            co_await vault->close();
            if (failure)
                std::rethrow_exception(failure);
            throw ChatFailure(kAccountChanged);
        }
    }
    service->startPending();
    co_return std::make_shared<ChatServiceHandle>(vault, service);
}

} // namespace chats
