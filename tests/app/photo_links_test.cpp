// The chat engine's view of the photo runtime: calls reach the account's runtime, and a photo
// failure arrives as the engine's own failure with the same message.
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/domain/chat_failure.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/photos/data/photo_cache.h"
#include "photo_links.h"
#include "settle.h"

#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>

namespace app::test {
namespace {

// A PIN session that is open for one fixed account: it reports itself and its lease as valid and
// ignores lock(). It hands out neither a proof nor a grant, so an operation that needs one gets
// nullopt here.
class OpenSession final : public photos::PhotoPinSession
{
public:
    explicit OpenSession(std::string account)
        : m_account(std::move(account))
    { }
    std::optional<std::string> accountId() const override { return m_account; }
    bool valid() const override { return true; }
    bool leaseValid() const override { return true; }
    std::optional<core::SecretBytes> pinProofFor(const std::string &) const override
    {
        return std::nullopt;
    }
    std::optional<core::SecretBytes> pinGrantFor(const std::string &) const override
    {
        return std::nullopt;
    }
    void lock() override { }

private:
    std::string m_account;
};

TEST(PhotoLinksTest, TheChatEngineReachesTheRuntimeAndGetsItsOwnFailures)
{
    // Declared before the container so that it is destroyed after it: the directory provider below
    // holds a reference to this object.
    QTemporaryDir temp;
    core::state::Container container;
    installPhotoLinks(container);
    // Built in memory and shared by pointer: the active account, the PIN session and the expected
    // cache path all take their id from this one object, so they cannot disagree.
    const auto account = std::make_shared<accounts::StoredAccount>(
        accounts::StoredAccount::pending("nick", std::nullopt).activate(core::UtcTime::now()));
    container.overrideWith(
        accounts::activeAccountProvider, [account](core::state::Ref &) { return account; });
    // The client is a null pointer, so the steps below have to get their results without an HTTP
    // request.
    container.overrideWith(core::httpClientProvider,
        [](core::state::Ref &) { return std::shared_ptr<core::HttpClient>(); });
    container.overrideWith(photos::photoPinSessionProvider,
        [account](core::state::Ref &) -> std::shared_ptr<photos::PhotoPinSession> {
            return std::make_shared<OpenSession>(account->id);
        });
    // The generation is fixed at 1, and the cache path computed below passes the same 1. Change
    // one without the other and the test looks for the pin file in a different generation's
    // directory.
    container.overrideWith(photos::photoKeyGenerationProvider, [](core::state::Ref &) {
        return std::make_shared<photos::PhotoKeyGeneration>(
            []() -> QCoro::Task<std::int64_t> { co_return 1; });
    });
    container.overrideWith(photos::photoChatDirectoryProvider, [&temp](core::state::Ref &) {
        return std::make_shared<photos::PhotoChatDirectory>([&temp]() -> QCoro::Task<QString> {
            auto path = temp.path();
            co_return path;
        });
    });

    // Watched, as the chat engine's holder watches it.
    const auto watching = container.listen(chats::chatPhotoRuntimeProvider,
        std::function<void(std::shared_ptr<chats::ChatPhotoRuntimeSource>)>(
            [](std::shared_ptr<chats::ChatPhotoRuntimeSource>) {}));
    const auto source = container.read(chats::chatPhotoRuntimeProvider);
    // The provider gives a pointer to a callable; this checks the callable itself before it is
    // called to open the runtime.
    ASSERT_TRUE(*source);
    auto opened = settle((*source)());
    ASSERT_TRUE(opened.succeeded());
    const auto engine = *opened.value;

    const std::string id = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
    // The marker expected on disk is <id>.pin in the cache directory for this account and
    // generation 1.
    const auto pin = std::filesystem::path(
                         photos::photoCacheDirectory(temp.path().toStdString(), account->id, 1))
        / (id + ".pin");
    const auto retained = settle(engine->retain(id));
    ASSERT_TRUE(retained.succeeded()) << (retained.failure<chats::ChatFailure>()
            ? retained.failure<chats::ChatFailure>()->message()
            : std::string("?"));
    EXPECT_TRUE(std::filesystem::exists(pin));
    // The list of pending photos is empty, so nothing claims the retained id any more and its
    // marker has to go.
    ASSERT_TRUE(settle(engine->reconcilePending({})).succeeded());
    EXPECT_FALSE(std::filesystem::exists(pin));

    // A descriptor the photo area refuses: the engine hears its message as a chat failure.
    chats::Json descriptor {{"v", 1}, {"id", id},
        {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, {"width", 0}, {"height", 10},
        {"byteLength", 100}};
    const auto failed = settle(engine->upload(descriptor));
    // Type and text are checked separately: the first shows that the failure was converted for the
    // engine, the second that its wording survived the conversion.
    ASSERT_TRUE(failed.failedWith<chats::ChatFailure>());
    EXPECT_EQ(failed.failure<chats::ChatFailure>()->message(), "Описание фотографии повреждено.");
}

} // namespace
} // namespace app::test
