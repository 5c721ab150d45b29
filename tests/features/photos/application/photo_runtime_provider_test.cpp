/*
 * Builds the photo runtime through a real dependency container and checks when it exists, when it
 * is replaced and how container-level calls reach it. The fixture overrides the runtime's inputs
 * with lambdas that read the fixture's fields when they run, so a test assigns a field,
 * invalidates a provider and calls settled() again. settled() subscribes to the provider, waits
 * for the asynchronous build and returns the holder, whose state carries either a runtime or a
 * PhotoFailure. The fake session doubles as the switch that closes a running runtime, and a
 * temporary folder takes the place of the chat directory so that pins and cache folders can be
 * checked on disk.
 */
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/domain/photo_failure.h"
#include "settle.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace photos::test {
namespace {

namespace fs = std::filesystem;

// Expected for each refused session below. Comparing the text keeps an unrelated build failure
// from passing as a refusal.
const char kEnterPin[] = "Введите PIN, чтобы открыть фотографии.";

// A session that varies in two things: the account it belongs to, fixed at construction, and
// isValid, which a test may flip while a runtime is using it. The lease stays valid and a 32-byte
// proof is handed out for whatever account is asked, so neither can be the cause of a refusal.
class FakeSession final : public PhotoPinSession
{
public:
    explicit FakeSession(std::optional<std::string> account)
        : m_account(std::move(account))
    { }
    std::optional<std::string> accountId() const override { return m_account; }
    bool valid() const override { return isValid; }
    bool leaseValid() const override { return true; }
    std::optional<core::SecretBytes> pinProofFor(const std::string &) const override
    {
        return core::SecretBytes(std::vector<std::uint8_t>(32, 1));
    }
    std::optional<core::SecretBytes> pinGrantFor(const std::string &) const override
    {
        return std::nullopt;
    }
    void lock() override { ++locks; }

    bool isValid = true;
    int locks = 0;

private:
    std::optional<std::string> m_account;
};

// A cache-size setting held in memory. update() goes through set(), so both ways of changing it
// notify listeners.
class FakeSetting final : public PhotoCacheSetting
{
public:
    int megabytes() const override { return value; }
    QCoro::Task<std::optional<QString>> update(int next) override
    {
        set(next);
        co_return std::nullopt;
    }
    void set(int next)
    {
        // Stored before the signal, so a slot that calls megabytes() while handling changed()
        // reads the new value.
        value = next;
        emit changed();
    }
    int value = 500;
};

class PhotoRuntimeProviderTest : public ::testing::Test
{
protected:
    PhotoRuntimeProviderTest()
    {
        // A pending account gets no runtime, so the default one is activated. The session then
        // takes its id from this account, because a session of another account is refused as well.
        account = std::make_shared<accounts::StoredAccount>(
            accounts::StoredAccount::pending("nick", std::nullopt).activate(core::UtcTime::now()));
        session = std::make_shared<FakeSession>(account->id);
        container.overrideWith(
            accounts::activeAccountProvider, [this](core::state::Ref &) { return account; });
        // A null client is enough here: no test in this fixture gets as far as a request, and the
        // one upload is refused beforehand.
        container.overrideWith(core::httpClientProvider,
            [](core::state::Ref &) { return std::shared_ptr<core::HttpClient>(); });
        container.overrideWith(photoPinSessionProvider,
            [this](core::state::Ref &) -> std::shared_ptr<PhotoPinSession> { return session; });
        container.overrideWith(photoKeyGenerationProvider, [this](core::state::Ref &) {
            return std::make_shared<PhotoKeyGeneration>(
                [generation = generation]() -> QCoro::Task<std::int64_t> { co_return generation; });
        });
        container.overrideWith(photoChatDirectoryProvider, [this](core::state::Ref &) {
            return std::make_shared<PhotoChatDirectory>(
                [path = temp.path()]() -> QCoro::Task<QString> {
                    // The captured path belongs to the lambda object, while this copy lives in the
                    // coroutine's own frame.
                    auto copy = path;
                    co_return copy;
                });
        });
        // The container gets the very object the fixture holds, so setting->set() in a test is
        // heard by the runtime built from it.
        container.overrideWithValue<PhotoCacheSetting>(photoCacheSettingProvider, setting);
    }

    // The holder's settled state, kept alive by a listener as a screen would.
    std::shared_ptr<PhotoRuntimeHolder> settled()
    {
        listening = container.listen(photoRuntimeProvider,
            std::function<void(std::shared_ptr<PhotoRuntimeHolder>)>(
                [](std::shared_ptr<PhotoRuntimeHolder>) {}));
        auto holder = container.read(photoRuntimeProvider);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(spinUntil([&] { return !holder->state().isLoading(); }));
        return holder;
    }
    // Rethrows the stored exception to get its type back. A PhotoFailure gives its message, an
    // empty error gives "no failure", and an exception of another type leaves the function and
    // fails the test.
    static std::string failureOf(const PhotoRuntimeHolder &holder)
    {
        try {
            if (holder.state().error())
                std::rethrow_exception(holder.state().error());
        } catch (const PhotoFailure &failure) {
            return failure.message();
        }
        return "no failure";
    }

    // Declared before the container, so it is destroyed after it and the folder outlives what the
    // container holds.
    QTemporaryDir temp;
    core::state::Container container;
    std::shared_ptr<accounts::StoredAccount> account;
    std::shared_ptr<FakeSession> session;
    std::shared_ptr<FakeSetting> setting = std::make_shared<FakeSetting>();
    std::int64_t generation = 3;
    // Declared last and so destroyed first: the subscription ends while the container still
    // exists.
    core::state::Subscription listening;
};

TEST_F(PhotoRuntimeProviderTest, NoRuntimeWithoutTheAccountsOwnValidSession)
{
    // Each entry spoils one condition and leaves the rest usable, so the refusal can be traced to
    // the condition named in the trace.
    const std::vector<std::pair<std::string, std::function<void()>>> cases {
        {"no session", [this] { session = std::make_shared<FakeSession>(std::nullopt); }},
        {"another account's session",
            [this] {
                session = std::make_shared<FakeSession>("bbbbbbbb-2222-4222-8222-222222222222");
            }},
        {"expired session", [this] { session->isValid = false; }},
        {"pending account",
            [this] {
                account = std::make_shared<accounts::StoredAccount>(
                    accounts::StoredAccount::pending("nick", std::nullopt));
            }},
    };
    for (const auto &[name, change] : cases) {
        SCOPED_TRACE(name);
        change();
        container.invalidate(photoRuntimeProvider);
        EXPECT_EQ(failureOf(*settled()), kEnterPin);
        // Puts back a matching active account and session, so that one case's change does not
        // carry over into the next.
        account = std::make_shared<accounts::StoredAccount>(
            accounts::StoredAccount::pending("nick", std::nullopt).activate(core::UtcTime::now()));
        session = std::make_shared<FakeSession>(account->id);
    }
}

TEST_F(PhotoRuntimeProviderTest, BuildsOnTheKeyGenerationAndFollowsTheCacheSetting)
{
    const auto holder = settled();
    ASSERT_TRUE(holder->state().hasValue()) << failureOf(*holder);
    const auto runtime = *holder->state().value();
    EXPECT_EQ(runtime->accountId(), account->id);
    EXPECT_EQ(runtime->generation(), 3);
    // The generation is part of the folder: 3 from the fixture has to appear both in the runtime
    // and in the path of its cache.
    EXPECT_EQ(runtime->cache()->directory(),
        photoCacheDirectory(temp.path().toStdString(), account->id, 3));
    EXPECT_EQ(runtime->cache()->maxBytes(), 500LL * 1048576);
    setting->set(100);
    // The limit may be applied after set() returns, hence the wait. Megabytes become bytes: 100 *
    // 1048576 = 104857600.
    ASSERT_TRUE(spinUntil([&] { return runtime->cache()->maxBytes() == 100LL * 1048576; }));
    EXPECT_EQ(container.read(photoRuntimeProvider), holder) << "not rebuilt";
    EXPECT_FALSE(runtime->isClosed());
}

TEST_F(PhotoRuntimeProviderTest, ANewSessionClosesTheOldRuntime)
{
    auto holder = settled();
    ASSERT_TRUE(holder->state().hasValue());
    auto first = *holder->state().value();
    // The session ending under the runtime is noticed at once.
    session->isValid = false;
    // No provider was invalidated here: the runtime consults the session when asked. Making the
    // session valid again does not reopen it, as the later check on the same runtime shows.
    EXPECT_TRUE(first->isClosed());
    session->isValid = true;

    session = std::make_shared<FakeSession>(account->id);
    // Invalidating the session alone has to rebuild the runtime, which depends on it.
    container.invalidate(photoPinSessionProvider);
    const auto next = settled();
    ASSERT_TRUE(next->state().hasValue());
    EXPECT_NE(*next->state().value(), first);
    EXPECT_TRUE(first->isClosed());
    EXPECT_FALSE((*next->state().value())->isClosed());

    // Nothing of the old build keeps the old runtime, its secrets and its cache alive.
    const std::weak_ptr<PhotoRuntime> old = first;
    // These are the test's own references to the old runtime. With them gone and pending events
    // processed, the weak pointer expires unless something in the container still holds on.
    first.reset();
    holder.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(old.expired());
}

TEST_F(PhotoRuntimeProviderTest, ChatEngineHooksReachTheRuntime)
{
    installPhotoCleanupSteps(container);
    const auto holder = settled();
    ASSERT_TRUE(holder->state().hasValue());
    const auto runtime = *holder->state().value();
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    const auto descriptor = settle(runtime->prepare({jpeg.begin(), jpeg.end()}));
    ASSERT_TRUE(descriptor.succeeded());
    const auto id = descriptor.value->id();
    const auto pin = fs::path(runtime->cache()->directory()) / (id + ".pin");

    // An empty list means no message is pending, so the pin that prepare() set is removed.
    // retainPhoto() then sets it again and releasePhoto() takes it away.
    ASSERT_TRUE(settle(reconcilePendingPhotos(container, {})).succeeded());
    EXPECT_FALSE(fs::exists(pin));
    ASSERT_TRUE(settle(retainPhoto(container, id)).succeeded());
    EXPECT_TRUE(fs::exists(pin));
    ASSERT_TRUE(settle(releasePhoto(container, id)).succeeded());
    EXPECT_FALSE(fs::exists(pin));
    // A malformed descriptor is refused before anything is sent.
    auto json = descriptor.value->toJson();
    // A width of 0 makes the otherwise good descriptor invalid, so the refusal comes from checking
    // it and not from the null client.
    json["width"] = 0;
    EXPECT_TRUE(settle(uploadPhoto(container, json)).failedWith<PhotoFailure>());

    // Log-out: the runtime closes and the photos go, with the account's folder.
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // The cache lies in photos/<account>/3 under the temporary folder. Deleting removes the
    // account's folder, the parent of the generation folder, but keeps photos itself.
    ASSERT_TRUE(settle(steps->deletePhotoCache(account->id)).succeeded());
    EXPECT_TRUE(runtime->isClosed());
    EXPECT_FALSE(fs::exists(fs::path(runtime->cache()->directory()).parent_path()));
    EXPECT_TRUE(fs::is_directory(fs::path(temp.path().toStdString()) / "photos"));
}

} // namespace
} // namespace photos::test
