/*
 * Builds the photo runtime for the active account and offers container-level calls that wait for
 * it. The provider returns a holder at once, while a detached coroutine finds the key generation
 * and directory, assembles the cache, crypto and client, and settles the holder with a runtime or
 * an error. The calls for upload, retain, release and reconcile await that holder and so receive
 * the same error. A shared Build links the pieces to the provider's disposal, which closes the
 * runtime and clears the secrets. Deleting an account's photos bypasses the holder, so it needs no
 * open session.
 */
#include "features/photos/application/photo_runtime_provider.h"

#include "core/channels/host_channel.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "features/accounts/application/account_providers.h"
#include "features/photos/application/photo_exporter.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/data/photos_api.h"
#include "features/photos/domain/photo_failure.h"

#include <QTimer>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <qcoro/qcorosignal.h>

namespace photos {

using core::state::Provider;
using core::state::Ref;

namespace {

const char kEnterPin[] = "Введите PIN, чтобы открыть фотографии.";
const char kAccountChanged[] = "Аккаунт изменился.";

// A session that never opens: the default until the PIN lock is linked in.
class NoPinSession final : public PhotoPinSession
{
public:
    // Having no account id is enough for photoRuntimeProvider to refuse, so with this session the
    // holder settles with the PIN message.
    std::optional<std::string> accountId() const override { return std::nullopt; }
    bool valid() const override { return false; }
    bool leaseValid() const override { return false; }
    std::optional<core::SecretBytes> pinProofFor(const std::string &) const override
    {
        return std::nullopt;
    }
    std::optional<core::SecretBytes> pinGrantFor(const std::string &) const override
    {
        return std::nullopt;
    }
    void lock() override { }
};

// Keeps the limit in memory only, starting at 500. The new value is stored before `changed` is
// emitted, because the listener in buildRuntime reads megabytes() again instead of receiving the
// number.
class DefaultCacheSetting final : public PhotoCacheSetting
{
public:
    int megabytes() const override { return m_megabytes; }
    QCoro::Task<std::optional<QString>> update(int megabytes) override
    {
        m_megabytes = megabytes;
        emit changed();
        co_return std::nullopt;
    }

private:
    int m_megabytes = 500;
};

// What one build of the holder owns; the secrets are wiped when the build goes.
struct Build
{
    // Set first on disposal. From then on the `current` check answers false, which also stops a
    // build that is still waiting.
    bool disposed = false;
    // Stays null until buildRuntime succeeds, so the disposal and lock callbacks test it before
    // use.
    std::shared_ptr<PhotoRuntime> runtime;
    // The proof and grant are shared with the API client; disposal clears the objects through
    // these pointers.
    std::shared_ptr<core::SecretBytes> proof;
    std::shared_ptr<core::SecretBytes> grant;
    QMetaObject::Connection setting;
};

// Moves the secret into shared ownership. Null stands for a session that had none to give.
std::shared_ptr<core::SecretBytes> held(std::optional<core::SecretBytes> secret)
{
    if (!secret)
        return nullptr;
    return std::make_shared<core::SecretBytes>(std::move(*secret));
}

// For detached work whose result nobody awaits, such as a new cache limit that fails because the
// runtime has just closed.
QCoro::Task<void> ignoreFailure(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) { }
}

// Gathered while the provider function runs, so the detached build does not need its Ref after
// that function has returned.
struct Inputs
{
    std::string accountId;
    std::string deviceSecret;
    std::shared_ptr<core::HttpClient> http;
    std::shared_ptr<PhotoPinSession> session;
    std::shared_ptr<PhotoKeyGeneration> generation;
    std::shared_ptr<PhotoChatDirectory> directory;
    std::shared_ptr<PhotoCacheSetting> setting;
    std::function<bool()> current;
    std::function<void()> lock;
};

// Takes its arguments by value, so the holder and the build live in the coroutine until it
// finishes. Every outcome settles the holder, as otherwise callers of value() would wait for ever.
QCoro::Task<void> buildRuntime(std::shared_ptr<PhotoRuntimeHolder> holder,
    std::shared_ptr<Build> build, Inputs inputs, core::state::Container *container)
{
    try {
        const auto generation = co_await (*inputs.generation)();
        // The account or session may have changed during the wait. Stopping here avoids asking for
        // a directory on behalf of an ended build.
        if (!inputs.current())
            throw PhotoFailure(kAccountChanged);
        const auto chatDirectory = co_await (*inputs.directory)();
        const auto directory
            = photoCacheDirectory(chatDirectory.toStdString(), inputs.accountId, generation);
        auto crypto = PhotoCrypto::create();
        // The last test before the runtime is made. Nothing below suspends, so the build cannot be
        // disposed between this point and the settling of the holder.
        if (!inputs.current())
            throw PhotoFailure(kAccountChanged);
        PhotoRuntime::Parts parts;
        parts.cache
            = std::make_shared<PhotoCache>(directory, cacheBytes(inputs.setting->megabytes()));
        parts.crypto = std::move(crypto);
        parts.exporter = panelExporter();
        const auto session = inputs.session;
        const auto ownAccount = inputs.accountId;
        // The same lock callback fills both handler places. The lease is asked through a function,
        // so its present state counts rather than the one at build time.
        parts.client = std::make_shared<PhotosApi>(
            inputs.http, inputs.deviceSecret, inputs.lock, inputs.lock, build->grant,
            [session] { return session->leaseValid(); }, build->proof);
        auto runtime = std::make_shared<PhotoRuntime>(
            inputs.accountId, generation, std::move(parts), inputs.current);
        build->runtime = runtime;
        const std::weak_ptr<PhotoRuntime> weak = runtime;
        const auto setting = inputs.setting;
        // The runtime is the context object, so the connection also ends with it. The slot holds
        // the setting itself, a reference that goes away when disposal disconnects.
        build->setting = QObject::connect(
            setting.get(), &PhotoCacheSetting::changed, runtime.get(), [weak, setting] {
                const auto live = weak.lock();
                if (live && !live->isClosed())
                    core::detach(
                        ignoreFailure(live->setCacheLimit(cacheBytes(setting->megabytes()))));
            });
        holder->settle(PhotoRuntimeHolder::State(runtime));
    } catch (...) {
        holder->settle(PhotoRuntimeHolder::State::failed(std::current_exception()));
    }
    // Watchers learn of the result through `settled`: a change notice here would rebuild every
    // holder built on this one (the chat engine among them) although nothing changed for them.
    (void)container;
}

// Waits for a build in progress and rethrows its failure. The local holder pointer keeps the
// object alive during the wait, even if the provider is rebuilt meanwhile.
QCoro::Task<std::shared_ptr<PhotoRuntime>> runtimeOf(core::state::Container *container)
{
    const auto holder = container->read(photoRuntimeProvider);
    auto runtime = co_await holder->value();
    co_return runtime;
}

QCoro::Task<QString> askHost(std::shared_ptr<core::HostMessenger> messenger)
{
    auto directory = co_await core::chatStorageDirectory(std::move(messenger));
    co_return directory;
}

// Works from the directory alone, so an account can be cleaned while locked. deletePhotoCache
// closes any runtimes that are still open.
QCoro::Task<void> deleteFor(core::state::Container *container, std::string accountId)
{
    const auto directory = container->read(photoChatDirectoryProvider);
    const auto chatDirectory = co_await (*directory)();
    co_await deletePhotoCache(chatDirectory.toStdString(), std::move(accountId));
}

QCoro::Task<void> uploadVia(core::state::Container *container, nlohmann::ordered_json json)
{
    // Parsed before the runtime is awaited, so an error in the descriptor does not wait for the
    // build.
    const auto descriptor = PhotoDescriptor::fromJson(json);
    auto runtime = co_await runtimeOf(container);
    co_await runtime->upload(descriptor);
}

QCoro::Task<void> retainVia(core::state::Container *container, std::string id)
{
    auto runtime = co_await runtimeOf(container);
    co_await runtime->retain(std::move(id));
}

QCoro::Task<void> releaseVia(core::state::Container *container, std::string id)
{
    auto runtime = co_await runtimeOf(container);
    co_await runtime->release(std::move(id));
}

QCoro::Task<void> reconcileVia(core::state::Container *container, std::set<std::string> ids)
{
    auto runtime = co_await runtimeOf(container);
    co_await runtime->reconcilePending(std::move(ids));
}

} // namespace

// Treats anything below one megabyte as one, so 0 and -5 both give 1048576, and 500 gives
// 524288000. The cast comes before the multiplication because 4096 megabytes would already
// overflow a 32-bit int.
std::int64_t cacheBytes(int megabytes)
{
    return static_cast<std::int64_t>(std::max(megabytes, 1)) * 1048576;
}

// Suspends until the build settles, then returns the runtime or throws the stored error. The state
// is tested again after each signal. The caller must keep the holder alive for the duration.
QCoro::Task<std::shared_ptr<PhotoRuntime>> PhotoRuntimeHolder::value()
{
    while (m_state.isLoading())
        co_await qCoro(this, &PhotoRuntimeHolder::settled);
    if (m_state.hasError())
        std::rethrow_exception(m_state.error());
    // A copy: returning the member itself would move it out of the holder.
    auto runtime = *m_state.value();
    co_return runtime;
}

void PhotoRuntimeHolder::settle(State state)
{
    // Stored before the signal, since resumed waiters read the state straight away.
    m_state = std::move(state);
    emit settled();
}

const Provider<PhotoPinSession> photoPinSessionProvider {
    "photoPinSession", [](Ref &) { return std::make_shared<NoPinSession>(); }};

const Provider<PhotoKeyGeneration> photoKeyGenerationProvider {
    "photoKeyGeneration", [](Ref &) {
        return std::make_shared<PhotoKeyGeneration>([]() -> QCoro::Task<std::int64_t> {
            // The co_return after the throw makes this lambda a coroutine, so the failure is
            // stored in the task and appears when it is awaited, not at the call.
            throw PhotoFailure(kEnterPin);
            co_return 0;
        });
    }};

const Provider<PhotoChatDirectory> photoChatDirectoryProvider {
    "photoChatDirectory", [](Ref &ref) {
        // The messenger is captured here, but the host is asked anew each time the function is
        // called.
        auto messenger = ref.watch(core::hostMessengerProvider);
        return std::make_shared<PhotoChatDirectory>([messenger] { return askHost(messenger); });
    }};

const Provider<PhotoCacheSetting> photoCacheSettingProvider {
    "photoCacheSetting", [](Ref &) { return std::make_shared<DefaultCacheSetting>(); }};

// Gives back a holder in every case; a refused or failed start is stored in it as an error instead
// of being thrown from the provider.
const Provider<PhotoRuntimeHolder> photoRuntimeProvider {
    "photoRuntime", [](Ref &ref) {
        auto holder = std::make_shared<PhotoRuntimeHolder>();
        auto build = std::make_shared<Build>();
        // Registered before anything can fail, so it also covers a build that never gets a
        // runtime. Marking the build disposed comes first, so `current` is already false while the
        // runtime closes. The secrets are cleared last.
        ref.onDispose([holder, build] {
            build->disposed = true;
            holder->retire();
            QObject::disconnect(build->setting);
            if (build->runtime)
                build->runtime->close();
            for (const auto &secret : {build->proof, build->grant}) {
                if (secret)
                    secret->clear();
            }
        });
        try {
            const auto account = ref.watch(accounts::activeAccountProvider);
            const auto session = ref.watch(photoPinSessionProvider);
            // The PIN session has to belong to this very account; one still open for the previous
            // account is refused. The null tests come first because the later ones dereference
            // both pointers.
            if (!account || !account->isActive() || !session || session->accountId() != account->id
                || !session->valid())
                throw PhotoFailure(kEnterPin);
            Inputs inputs;
            inputs.accountId = account->id;
            inputs.deviceSecret = std::string(account->deviceSecret.text());
            inputs.http = ref.watch(core::httpClientProvider);
            build->proof = held(session->pinProofFor(account->id));
            build->grant = held(session->pinGrantFor(account->id));
            inputs.session = session;
            inputs.generation = ref.watch(photoKeyGenerationProvider);
            inputs.directory = ref.read(photoChatDirectoryProvider);
            // Read rather than watched: a new limit reaches the live runtime through the `changed`
            // connection and does not need a rebuild.
            inputs.setting = ref.read(photoCacheSettingProvider);
            auto *container = &ref.container();
            // Weak: the runtime keeps these two checks, and the holder and the build keep the
            // runtime; strong references would make a cycle that outlives the account.
            const std::weak_ptr<Build> weakBuild = build;
            const std::weak_ptr<PhotoRuntimeHolder> weakHolder = holder;
            inputs.current = [weakBuild, weakHolder, container, session] {
                const auto build = weakBuild.lock();
                const auto holder = weakHolder.lock();
                // Tested before the container is touched, so a disposed build never reads through
                // that raw pointer.
                if (!build || !holder || build->disposed || !holder->current() || !session->valid())
                    return false;
                try {
                    // A session can still call itself valid after another has replaced it in the
                    // provider, so identity is compared too. A read that throws counts as not
                    // current.
                    return container->read(photoPinSessionProvider) == session;
                } catch (...) {
                    return false;
                }
            };
            // Closes the runtime at once and locks the session on the next turn of the event loop.
            // `current` is asked again there because the account may have changed by then; closing
            // the runtime does not itself make it false.
            inputs.lock = [weakBuild, current = inputs.current, session] {
                if (const auto build = weakBuild.lock(); build && build->runtime)
                    build->runtime->close();
                // Not now: the request that found the change is still being answered.
                QTimer::singleShot(0, [current, session] {
                    if (current())
                        session->lock();
                });
            };
            core::detach(buildRuntime(holder, build, std::move(inputs), container));
        } catch (...) {
            holder->settle(PhotoRuntimeHolder::State::failed(std::current_exception()));
        }
        return holder;
    }};

// The container is passed on as a pointer and is not kept alive, so it must outlive the returned
// task.
QCoro::Task<void> uploadPhoto(core::state::Container &container, nlohmann::ordered_json descriptor)
{
    return uploadVia(&container, std::move(descriptor));
}

QCoro::Task<void> retainPhoto(core::state::Container &container, std::string photoId)
{
    return retainVia(&container, std::move(photoId));
}

QCoro::Task<void> releasePhoto(core::state::Container &container, std::string photoId)
{
    return releaseVia(&container, std::move(photoId));
}

QCoro::Task<void> reconcilePendingPhotos(
    core::state::Container &container, std::set<std::string> photoIds)
{
    return reconcileVia(&container, std::move(photoIds));
}

void installPhotoCleanupSteps(core::state::Container &container)
{
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // Only stores the step. The directory is looked up when the clean-up runs, through the
    // captured container pointer, which has to be valid then.
    steps->deletePhotoCache = [scope = &container](std::string accountId) {
        return deleteFor(scope, std::move(accountId));
    };
}

} // namespace photos
