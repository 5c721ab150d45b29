/*
 * Runs photo operations for one account and key generation: a picked image is encoded, sealed and
 * cached, then uploaded, and a load opens the cached blob or fetches it again. Public operations
 * go through run, which refuses a closed runtime, counts the call as in flight and turns storage
 * errors into PhotoFailure. The do… bodies call check after their waits, because the session may
 * end while they are suspended. Closing cancels the listed transfers, and the runtime leaves the
 * account registry once its count is zero. Log-out relies on that: it closes the account's
 * runtimes, waits for them to drain and only then deletes files.
 */
#include "features/photos/application/photo_runtime.h"

#include "core/session/completion.h"
#include "core/storage/chat_storage_directory.h"
#include "features/photos/application/photo_exporter.h"
#include "features/photos/application/photo_network_policy.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/data/photos_api.h"
#include "features/photos/domain/photo_failure.h"
#include "features/photos/encoder/photo_encoder.h"

#include <QDateTime>
#include <algorithm>
#include <filesystem>
#include <map>
#include <qcoro/qcorotimer.h>
#include <system_error>

namespace photos {

namespace fs = std::filesystem;

namespace {

const char kDiskFull[] = "Не удалось записать фотографию. Проверьте свободное место.";
const char kNotPrepared[] = "Подготовленная фотография не найдена. Выберите её заново.";
const char kDamaged[] = "Фотография повреждена.";
const char kGone[] = "Фотография больше недоступна.";
const char kBadAccount[] = "Некорректный аккаунт.";

// Never destroyed: the last runtimes close while the process's statics are torn down (the App's
// root container is one of them), and may not find their registry gone.
std::map<std::string, std::set<PhotoRuntime *>> &runtimes()
{
    // Keyed by account id. The pointers do not own their runtimes, so each runtime has to remove
    // itself through unregister before its memory goes.
    static auto *table = new std::map<std::string, std::set<PhotoRuntime *>>;
    return *table;
}

// Plain photo bytes are overwritten when their holder lets go, unless handed on.
class PlainGuard
{
public:
    // Keeps a pointer to the caller's vector, so the vector must be declared before the guard and
    // outlive it. The wipe then also runs when an exception or an early co_return leaves the
    // scope.
    explicit PlainGuard(std::vector<std::uint8_t> &bytes)
        : m_bytes(&bytes)
    { }
    ~PlainGuard()
    {
        if (m_bytes)
            wipe(*m_bytes);
    }
    PlainGuard(const PlainGuard &) = delete;
    PlainGuard &operator=(const PlainGuard &) = delete;
    // After this the destructor leaves the bytes alone, and whoever received them has to wipe
    // them.
    void release() { m_bytes = nullptr; }

private:
    std::vector<std::uint8_t> *m_bytes;
};

// Turns storage errors into a message for the user. std::system_error also covers
// std::filesystem::filesystem_error, which derives from it. A PhotoFailure keeps its own text, and
// a type with no handler here leaves unchanged.
[[noreturn]] void rethrowMapped(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const PhotoFailure &) {
        throw;
    } catch (const std::system_error &) {
        throw PhotoFailure(kDiskFull);
    } catch (const core::FileSystemError &) {
        throw PhotoFailure(kDiskFull);
    }
}

} // namespace

// Never destroyed, for the same reason as the registry: a runtime closing at exit clears it.
DecodedPhotoImages &DecodedPhotoImages::instance()
{
    static auto *images = new DecodedPhotoImages;
    return *images;
}

// Lists the runtime from the start, matching m_registered being true by default. A missing policy
// is replaced by a default one, since the body connects to it at once; a missing exporter stays
// null and makes doSave return false.
PhotoRuntime::PhotoRuntime(
    std::string accountId, std::int64_t generation, Parts parts, std::function<bool()> current)
    : m_accountId(std::move(accountId))
    , m_generation(generation)
    , m_cache(std::move(parts.cache))
    , m_crypto(std::move(parts.crypto))
    , m_client(std::move(parts.client))
    , m_policy(parts.policy ? std::move(parts.policy) : std::make_shared<PhotoNetworkPolicy>())
    , m_exporter(std::move(parts.exporter))
    , m_current(std::move(current))
{
    runtimes()[m_accountId].insert(this);
    m_wifi = connect(m_policy.get(), &PhotoNetworkPolicy::wifiChanged, this, [this](bool wifi) {
        if (isClosed())
            return;
        emit wifiChanged(wifi);
        // Losing Wi-Fi stops only the transfers started by automatic loads. Uploads and downloads
        // asked for explicitly carry on.
        if (!wifi) {
            for (const auto id : m_automatic) {
                const auto found = m_transfers.find(id);
                if (found != m_transfers.end())
                    found->second.cancel();
            }
        }
    });
    m_policy->follow();
}

PhotoRuntime::~PhotoRuntime()
{
    // Normally gone already; a runtime dropped while open must not stay listed.
    unregister();
}

// Reports a closed runtime as soon as the m_current callback says no, even before close has run. A
// runtime built without that callback counts as closed from the start.
bool PhotoRuntime::isClosed() const
{
    return m_closed || !m_current || !m_current();
}

// Makes an ended session permanent: the first check that sees it closes the runtime, so a callback
// that later answers true again cannot reopen it. Call it after a co_await and before using or
// handing on what the wait produced.
void PhotoRuntime::check()
{
    if (isClosed()) {
        close();
        throw PhotoFailure(kLocked);
    }
}

void PhotoRuntime::begin()
{
    ++m_inFlight;
}

// Pairs with begin. Operations nest, as when doSave calls load: the count goes 1, 2, 1, 0, and
// only the last step wakes the waiters and unregisters a closed runtime.
void PhotoRuntime::end()
{
    if (--m_inFlight > 0)
        return;
    // Taken out of the member before firing, so a drained call made from now on gets a new
    // completion instead of one already fired.
    if (auto waiter = std::move(m_drained)) {
        m_drained.reset();
        waiter->fire();
    }
    if (m_closed)
        unregister();
}

// Can be reached from close, end and the destructor, so the flag makes repeated calls harmless.
// The account's entry goes with its last runtime.
void PhotoRuntime::unregister()
{
    if (!m_registered)
        return;
    m_registered = false;
    auto &table = runtimes();
    const auto found = table.find(m_accountId);
    if (found == table.end())
        return;
    found->second.erase(this);
    if (found->second.empty())
        table.erase(found);
}

// Returns owning pointers, which keep the runtimes alive while the caller waits on them. A runtime
// already being destroyed fails the lock and is left out.
std::vector<std::shared_ptr<PhotoRuntime>> PhotoRuntime::runtimesOf(const std::string &accountId)
{
    std::vector<std::shared_ptr<PhotoRuntime>> list;
    const auto found = runtimes().find(accountId);
    if (found == runtimes().end())
        return list;
    for (auto *runtime : found->second) {
        if (auto alive = runtime->weak_from_this().lock())
            list.push_back(std::move(alive));
    }
    return list;
}

// Sets the flag before cancelling or emitting, so a nested call returns at once and operations
// that resume see the runtime as closed. With work still in flight it stays registered, and the
// last end removes it.
void PhotoRuntime::close()
{
    if (m_closed)
        return;
    m_closed = true;
    for (auto &[id, token] : m_transfers)
        token.cancel();
    disconnect(m_wifi);
    emit closed();
    DecodedPhotoImages::clear();
    if (m_inFlight == 0)
        unregister();
}

// Waiters share one completion until the count reaches zero. The local copy keeps it alive after
// end has emptied the member. It does not stop new operations, so close first if none may follow.
QCoro::Task<void> PhotoRuntime::drained()
{
    if (m_inFlight == 0)
        co_return;
    if (!m_drained)
        m_drained = std::make_shared<core::session::Completion>();
    const auto waiter = m_drained;
    co_await *waiter;
}

// Lists a copy of the token so that close can cancel the transfer. Ids made with `automatic` also
// go into the set that the loss of Wi-Fi cancels. Each id has to be handed back to removeTransfer,
// on failure too.
std::uint64_t PhotoRuntime::addTransfer(const core::CancelToken &token, bool automatic)
{
    const auto id = m_nextTransfer++;
    m_transfers.emplace(id, token);
    if (automatic)
        m_automatic.insert(id);
    return id;
}

void PhotoRuntime::removeTransfer(std::uint64_t id)
{
    m_transfers.erase(id);
    m_automatic.erase(id);
}

// Wraps an operation from start to end. A refused call throws before begin and is never counted;
// after begin, errors are held until end has run, so the count stays right on both paths. The body
// is a parameter of this coroutine, so the lambda and its captures live until its task is
// finished.
template <typename T, typename Body> QCoro::Task<T> PhotoRuntime::run(Body body)
{
    // Keeps the runtime alive across the waits, even if its owner lets go. It needs a runtime
    // owned by a shared_ptr; otherwise shared_from_this throws.
    const auto self = shared_from_this();
    check();
    begin();
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            auto task = body();
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        end();
        if (error)
            rethrowMapped(error);
    } else {
        std::optional<T> result;
        try {
            auto task = body();
            auto value = co_await std::move(task);
            result.emplace(std::move(value));
        } catch (...) {
            error = std::current_exception();
        }
        end();
        if (error)
            rethrowMapped(error);
        co_return std::move(*result);
    }
}

QCoro::Task<PhotoDescriptor> PhotoRuntime::prepare(std::vector<std::uint8_t> picked)
{
    return run<PhotoDescriptor>(
        [this, picked = std::move(picked)]() mutable { return doPrepare(std::move(picked)); });
}

// Encodes the picked image, seals it and stores the sealed blob under its new id. If the runtime
// closes during the final put, the call fails although the blob may already be in the cache.
QCoro::Task<PhotoDescriptor> PhotoRuntime::doPrepare(std::vector<std::uint8_t> picked)
{
    auto encoded = co_await PhotoEncoder::prepare(std::move(picked));
    // Set before check, which may throw while the plain image is still in memory.
    PlainGuard guard(encoded.bytes);
    check();
    auto sealed = m_crypto->seal(encoded);
    // Wiped here rather than at scope end, so the plain image is gone before the wait on the
    // cache.
    wipe(encoded.bytes);
    const auto descriptor = sealed.descriptor;
    const PhotoPutOptions pendingUpload {true, true};
    co_await m_cache->put(descriptor.id(), std::move(sealed.bytes), pendingUpload);
    check();
    co_return descriptor;
}

QCoro::Task<PhotoDescriptor> PhotoRuntime::prepareForward(PhotoDescriptor descriptor)
{
    return run<PhotoDescriptor>(
        [this, descriptor = std::move(descriptor)] { return doPrepareForward(descriptor); });
}

// Forwarding makes a separate photo: the original is loaded, downloading it if needed, and sealed
// again, so the copy has its own descriptor and cache entry. Width and height come from the
// original descriptor, without encoding the image again.
QCoro::Task<PhotoDescriptor> PhotoRuntime::doPrepareForward(PhotoDescriptor descriptor)
{
    auto plain = co_await load(descriptor, true);
    if (!plain)
        throw PhotoFailure(kGone);
    EncodedPhoto encoded {std::move(*plain), descriptor.width(), descriptor.height()};
    PlainGuard guard(encoded.bytes);
    wipe(*plain);
    check();
    auto sealed = m_crypto->seal(encoded);
    wipe(encoded.bytes);
    const auto copy = sealed.descriptor;
    const PhotoPutOptions pendingUpload {true, true};
    co_await m_cache->put(copy.id(), std::move(sealed.bytes), pendingUpload);
    check();
    co_return copy;
}

QCoro::Task<void> PhotoRuntime::upload(PhotoDescriptor descriptor)
{
    return run<void>([this, descriptor = std::move(descriptor)] { return doUpload(descriptor); });
}

// Sends a prepared blob from the cache and returns quietly when the cache says no upload is
// needed, so repeating a finished upload is harmless.
QCoro::Task<void> PhotoRuntime::doUpload(PhotoDescriptor descriptor)
{
    descriptor.validate();
    const auto id = descriptor.id();
    const bool needed = co_await m_cache->needsUpload(id);
    if (!needed)
        co_return;
    check();
    auto blob = co_await m_cache->get(id);
    if (!blob)
        throw PhotoFailure(kNotPrepared);
    // The sealed blob is longer than the plain photo by a fixed overhead, so a truncated or
    // oversized file is refused before anything is sent.
    if (static_cast<std::int64_t>(blob->size())
        != descriptor.byteLength() + PhotoLimits::kBlobOverhead)
        throw PhotoFailure(kDamaged);
    check();
    core::CancelToken token;
    const auto transfer = addTransfer(token, false);
    std::exception_ptr error;
    try {
        co_await m_client->upload(id, std::move(*blob), m_generation, token);
        // A runtime closed during the upload throws here, which leaves the blob unmarked although
        // the server may have it.
        check();
        co_await m_cache->markUploaded(id);
        check();
    } catch (...) {
        error = std::current_exception();
    }
    // Reached on success and failure alike, because the error was stored instead of leaving the
    // try block.
    removeTransfer(transfer);
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<std::optional<std::vector<std::uint8_t>>> PhotoRuntime::load(
    PhotoDescriptor descriptor, bool download)
{
    return run<std::optional<std::vector<std::uint8_t>>>(
        [this, descriptor = std::move(descriptor), download] {
            return doLoad(descriptor, download);
        });
}

// Tries the cache first, then the network. With `download` false the load is automatic: it fetches
// only on Wi-Fi, returns none otherwise, and passes on the failure of a cached blob that will not
// open. With `download` true such a blob is fetched again and replaced.
QCoro::Task<std::optional<std::vector<std::uint8_t>>> PhotoRuntime::doLoad(
    PhotoDescriptor descriptor, bool download)
{
    descriptor.validate();
    const auto id = descriptor.id();
    auto cached = co_await m_cache->get(id);
    check();
    std::optional<std::vector<std::uint8_t>> damaged;
    if (cached) {
        try {
            auto plain = m_crypto->open(descriptor, *cached);
            co_return plain;
        } catch (const PhotoFailure &) {
            if (!download)
                throw;
        }
        // Kept until the new blob has been opened, so a failed download leaves the cached file as
        // it was.
        damaged = std::move(cached);
    }
    if (!download && !m_policy->isWifi())
        co_return std::nullopt;
    check();
    core::CancelToken token;
    const auto transfer = addTransfer(token, !download);
    std::exception_ptr error;
    std::optional<std::vector<std::uint8_t>> result;
    try {
        auto blob = co_await m_client->get(id, token);
        check();
        if (!token.isCancelled()) {
            // Opened before it is stored, so a blob that does not match the descriptor never
            // reaches the cache.
            auto plain = m_crypto->open(descriptor, blob);
            PlainGuard guard(plain);
            if (damaged)
                co_await m_cache->repair(id, std::move(*damaged), std::move(blob));
            else
                co_await m_cache->put(id, std::move(blob));
            check();
            guard.release();
            result = std::move(plain);
        }
    } catch (...) {
        error = std::current_exception();
    }
    removeTransfer(transfer);
    if (error)
        std::rethrow_exception(error);
    co_return result;
}

QCoro::Task<bool> PhotoRuntime::save(
    PhotoDescriptor descriptor, std::function<QCoro::Task<bool>()> wanted)
{
    return run<bool>([this, descriptor = std::move(descriptor), wanted = std::move(wanted)] {
        return doSave(descriptor, wanted);
    });
}

// Asks `wanted` and tests the runtime on both sides of the wait, since it may close while the
// question is open. Unlike check it answers false instead of throwing. It holds its own reference
// because the exporter can call it through the permission callback.
QCoro::Task<bool> PhotoRuntime::allowed(std::function<QCoro::Task<bool>()> wanted)
{
    const auto self = shared_from_this();
    if (isClosed())
        co_return false;
    const bool yes = co_await wanted();
    co_return yes && !isClosed();
}

// Asks for permission before loading and again afterwards, as a download can take long enough for
// the answer to change. The plain bytes stay guarded until the exporter has finished.
QCoro::Task<bool> PhotoRuntime::doSave(
    PhotoDescriptor descriptor, std::function<QCoro::Task<bool>()> wanted)
{
    const bool first = co_await allowed(wanted);
    if (!first)
        co_return false;
    auto plain = co_await load(descriptor, true);
    if (!plain)
        co_return false;
    PlainGuard guard(*plain);
    check();
    const bool second = co_await allowed(wanted);
    if (!second || !m_exporter)
        co_return false;
    // Weak, so callbacks still held by an exporter do not keep the runtime alive. Once it is gone
    // both answer false.
    const std::weak_ptr<PhotoRuntime> weak = weak_from_this();
    PhotoExporter::Permission permission = [weak, wanted]() -> QCoro::Task<bool> {
        if (auto self = weak.lock())
            return self->allowed(wanted);
        return []() -> QCoro::Task<bool> { co_return false; }();
    };
    PhotoExporter::Active active = [weak] {
        const auto self = weak.lock();
        return self && !self->isClosed();
    };
    const auto exporter = m_exporter;
    const bool saved = co_await exporter->save(
        *plain, exportFileName(QDateTime::currentDateTime()), permission, active);
    co_return saved;
}

QCoro::Task<void> PhotoRuntime::retain(std::string id)
{
    // This lambda is itself a coroutine and reads its captures while running, which works because
    // run holds it until the task ends. A failure from the closing check does not undo the pin.
    return run<void>([this, id = std::move(id)]() -> QCoro::Task<void> {
        const auto cache = m_cache;
        co_await cache->pin(id);
        check();
    });
}

QCoro::Task<void> PhotoRuntime::release(std::string id)
{
    return run<void>([this, id = std::move(id)]() -> QCoro::Task<void> {
        const auto cache = m_cache;
        co_await cache->unpin(id);
        check();
    });
}

QCoro::Task<void> PhotoRuntime::reconcilePending(std::set<std::string> ids)
{
    return run<void>([this, ids = std::move(ids)]() -> QCoro::Task<void> {
        const auto cache = m_cache;
        co_await cache->reconcilePins(ids);
        check();
    });
}

QCoro::Task<void> PhotoRuntime::setCacheLimit(std::int64_t bytes)
{
    return run<void>([this, bytes]() -> QCoro::Task<void> {
        const auto cache = m_cache;
        co_await cache->setMaxBytes(bytes);
        check();
    });
}

QCoro::Task<void> PhotoRuntime::clearCache()
{
    return run<void>([this] { return doClear(); });
}

QCoro::Task<void> PhotoRuntime::doClear()
{
    const auto cache = m_cache;
    co_await cache->clear();
    check();
    // Decoded copies live in the views, not in the cache, so they have to be told separately.
    DecodedPhotoImages::clear();
}

QCoro::Task<void> deletePhotoCache(std::string chatDirectory, std::string accountId)
{
    // Tested before the id becomes part of a path that is going to be deleted from.
    if (!PhotoLimits::validId(accountId))
        throw PhotoFailure(kBadAccount);
    const auto list = PhotoRuntime::runtimesOf(accountId);
    // All runtimes are closed before the first wait, so none can take on new work while another
    // drains.
    for (const auto &runtime : list)
        runtime->close();
    for (const auto &runtime : list)
        co_await runtime->drained();
    const fs::path root = fs::path(chatDirectory) / "photos" / accountId;
    std::error_code ec;
    // symlink_status does not follow links, so a root that is a link is left alone. A missing
    // folder means there is nothing to delete.
    if (!fs::is_directory(fs::symlink_status(root, ec)))
        co_return;
    std::vector<std::string> generations;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Generation folders are named by number: "12" is taken, "12a" is not. Up to 18 digits
        // always fit in std::int64_t.
        const bool digits = !name.empty() && name.size() <= 18
            && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && fs::is_directory(it->symlink_status(ec)))
            generations.push_back(it->path().string());
    }
    // An error while listing is reported before any generation has been cleared.
    if (ec)
        throw PhotoFailure(kDiskFull);
    for (const auto &directory : generations) {
        PhotoCache cache(directory);
        co_await cache.clearAll();
    }
    // The emptied folders go as well, the account's own last. Removing a folder never touches
    // what is in it: one that still holds anything the cache does not own (a link among them)
    // stays, and with it the account's folder.
    for (const auto &directory : generations)
        fs::remove(directory, ec);
    fs::remove(root, ec);
}

QCoro::Task<void> PhotoTemporaryFiles::cleanupPreviousRuns()
{
    co_return;
}

// The pause stands outside the handler because co_await is not allowed inside a catch block. If
// every try fails, cleanup runs three times with two pauses, 60 seconds in all at the default, and
// the caller sees no error.
QCoro::Task<void> startPhotoTemporaryCleanup(
    std::function<QCoro::Task<void>()> cleanup, std::chrono::milliseconds pause)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool done = false;
        try {
            co_await cleanup();
            done = true;
        } catch (...) { }
        if (done || attempt == 3)
            co_return;
        co_await QCoro::sleepFor(pause);
    }
}

} // namespace photos
