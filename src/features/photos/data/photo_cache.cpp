/*
 * Keeps encrypted photo blobs as files named by photo id, with pin, upload and temporary files
 * beside them, and deletes the least recently used unpinned photos once the total passes a limit.
 * The PhotoCache coroutines check any arguments, pack the disk work into a closure over copies of
 * the values it needs, and pass it to serialize, which runs the closures of one directory one
 * after another on worker threads. Directory supplies the steps those closures share. The tails()
 * table has no lock and workers report back through the application object, so call the cache on
 * the main thread with its event loop running.
 */
#include "features/photos/data/photo_cache.h"

#include "core/session/completion.h"
#include "features/photos/domain/photo_descriptor.h"
#include "features/photos/domain/photo_failure.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace photos {

namespace fs = std::filesystem;

namespace {

const char kBadId[] = "Некорректный идентификатор фотографии.";
const char kBadBlob[] = "Некорректный зашифрованный файл фотографии.";
const char kBadDirectory[] = "Каталог кеша фотографий недоступен.";
const char kBadFile[] = "Файл кеша фотографий недоступен.";
const char kDiffers[] = "Содержимое фотографии с этим идентификатором отличается.";
const char kFull[] = "Кеш фотографий заполнен ожидающими отправки файлами. Дождитесь отправки "
                     "или отмените её.";

// Suffixes appended to the photo id. A pin counts by its presence alone and is written empty,
// while the upload marker also carries a word and a meaningful modification time. clear and
// reconcilePins must know every suffix used here, or its files would be left behind.
const char kPin[] = ".pin";
const char kUpload[] = ".upload";
const char kTmp[] = ".tmp";

// Measured from the marker's modification time: a photo marked uploaded 11 hours ago needs
// nothing, one marked 12 hours ago is due again.
constexpr auto kUploadAgainAfter = std::chrono::hours(12);

// The id becomes a file name, so each operation that takes one calls this before building a path
// from it.
void requireId(const std::string &id)
{
    if (!PhotoLimits::validId(id))
        throw PhotoFailure(kBadId);
}

void requireBlob(const std::vector<std::uint8_t> &blob)
{
    // The size is tested before the first byte is read, so an empty blob stops at the comparison
    // as long as kMinBlob is above zero.
    const auto size = static_cast<std::int64_t>(blob.size());
    if (size < PhotoLimits::kMinBlob || size > PhotoLimits::kMaxBlob || blob[0] != 0x01)
        throw PhotoFailure(kBadBlob);
}

void requireLimit(std::int64_t maxBytes)
{
    if (maxBytes < 1)
        throw std::invalid_argument("maxBytes must be at least 1");
}

// Reads errno as the failing call left it, so a caller that has to close a descriptor first must
// save errno and put it back.
[[noreturn]] void throwErrno(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Looks at the entry itself rather than at a link's target, so a symbolic link is not regular even
// when it points to a regular file. A missing entry or a failed lookup gives false instead of an
// exception.
bool isRegular(const fs::path &path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// True for an entry of any type, including a directory or a dangling link. put relies on this to
// notice something under the photo's name that is not a regular file.
bool anyEntry(const fs::path &path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A missing file is no error, and links and directories are left in place. A failed deletion of a
// regular file still throws.
void removeFile(const fs::path &path)
{
    if (isRegular(path))
        fs::remove(path);
}

// Sets access and modification time to now. Eviction orders photos by modification time, so this
// is what marks a photo as just used.
void touch(const fs::path &path)
{
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(path.string());
}

// Flushing a file does not cover its name in the directory; the directory needs a flush of its own
// for a rename to last through a power loss.
void syncDirectory(const fs::path &directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno(directory.string());
    ::fsync(fd);
    ::close(fd);
}

// Written in full and flushed; never follows a link planted under the name.
void writeFlushed(const fs::path &path, const std::uint8_t *data, std::size_t size)
{
    const int fd
        = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throwErrno(path.string());
    // write may take only part of the data. With 100 bytes of which 60 are taken, the next round
    // starts at data + 60 and asks for 40. An interrupted call is repeated without moving on.
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // close may overwrite errno, and the exception has to carry the reason the write
            // failed.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throwErrno(path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throwErrno(path.string());
    }
    ::close(fd);
}

void writeText(const fs::path &path, const std::string &text)
{
    writeFlushed(path, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// Returns exactly `expected` bytes or nothing. A file that cannot be opened, fails while being
// read or ends early gives nullopt; bytes beyond `expected` are ignored.
std::optional<std::vector<std::uint8_t>> readAll(const fs::path &path, std::size_t expected)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<std::uint8_t> out(expected);
    std::size_t done = 0;
    while (done < expected) {
        const auto n = ::read(fd, out.data() + done, expected - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != expected)
        return std::nullopt;
    return out;
}

// Reads at most 64 bytes, ample for the two marker words, so an oversized file is not loaded
// whole. An unreadable file gives an empty string, but a missing one throws from file_size.
std::string readText(const fs::path &path)
{
    const auto size = fs::file_size(path);
    auto bytes = readAll(path, std::min<std::uintmax_t>(size, 64));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The blob goes to the temporary file and is moved onto the photo in one step, so a crash
// never leaves a partial photo file.
void writeAtomically(
    const fs::path &directory, const std::string &id, const std::vector<std::uint8_t> &blob)
{
    // The temporary file sits in the same directory because rename replaces a file in one step
    // only within one file system. Its data is flushed before the rename, so the final name never
    // refers to unwritten content.
    const auto tmp = directory / (id + kTmp);
    writeFlushed(tmp, blob.data(), blob.size());
    fs::rename(tmp, directory / id);
    syncDirectory(directory);
}

// Holds only a path, so the closures copy it freely and a worker never touches the PhotoCache
// object. Its methods do no locking and count on serialize to keep two operations on one directory
// apart.
class Directory
{
public:
    explicit Directory(fs::path path)
        : m_path(std::move(path))
    { }

    fs::path file(const std::string &id, const char *suffix = "") const
    {
        return m_path / (id + suffix);
    }

    // Creates the directory on demand and refuses a symbolic link in its place. The check is
    // repeated after creation because the entry may have changed in between.
    void initialize() const
    {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(m_path, ec)))
            throw PhotoFailure(kBadDirectory);
        fs::create_directories(m_path);
        if (fs::is_symlink(fs::symlink_status(m_path, ec)) || !fs::is_directory(m_path))
            throw PhotoFailure(kBadDirectory);
    }

    bool present() const
    {
        std::error_code ec;
        return fs::is_directory(fs::symlink_status(m_path, ec));
    }

    // Regular files directly inside, by name.
    std::vector<std::string> regularFiles() const
    {
        // Names are collected before anything is done with them, so callers can delete files
        // without disturbing the directory iteration. A missing directory gives an empty list,
        // which lets clear and evict run before the first write.
        std::vector<std::string> out;
        if (!present())
            return out;
        for (const auto &entry : fs::directory_iterator(m_path)) {
            // is_regular_file follows links here, so links need the second test.
            if (entry.is_regular_file() && !entry.is_symlink())
                out.push_back(entry.path().filename().string());
        }
        return out;
    }

    // Keeps names that are valid ids as a whole, which leaves the photos without their companion
    // files.
    std::vector<std::string> photoFiles() const
    {
        auto files = regularFiles();
        std::erase_if(files, [](const std::string &name) { return !PhotoLimits::validId(name); });
        return files;
    }

    // Deletes photos from the oldest until the total fits. With a limit of 100 and sizes 60, 30
    // and 40 from oldest to newest, the total is 130; removing the 60 leaves 70 and the loop
    // stops. If the 60 is pinned, the 30 goes instead and leaves 100, which fits.
    void evict(std::int64_t maxBytes) const
    {
        struct Entry
        {
            std::string id;
            std::int64_t size;
            fs::file_time_type time;
            bool pinned;
        };
        std::vector<Entry> entries;
        std::int64_t total = 0;
        for (const auto &id : photoFiles()) {
            std::error_code ec;
            const auto size = fs::file_size(file(id), ec);
            const auto time = fs::last_write_time(file(id), ec);
            if (ec)
                continue;
            entries.push_back(
                {id, static_cast<std::int64_t>(size), time, anyEntry(file(id, kPin))});
            // Pinned photos count towards the total although they are never removed, so pins
            // shrink the room for the others and the total can stay above the limit.
            total += static_cast<std::int64_t>(size);
        }
        std::stable_sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.time < b.time; });
        for (const auto &entry : entries) {
            if (total <= maxBytes)
                break;
            if (entry.pinned)
                continue;
            removeFile(file(entry.id));
            total -= entry.size;
        }
    }

    // Splits each name at its first dot, so a pin file yields the id and ".pin", while a bare
    // photo name has no dot and an empty rest. Names with another id format or suffix are not the
    // cache's and stay. Unless `all` is set, a pinned id keeps all its files.
    void clear(bool all) const
    {
        for (const auto &name : regularFiles()) {
            const auto dot = name.find('.');
            const auto id = name.substr(0, dot);
            if (!PhotoLimits::validId(id))
                continue;
            const auto rest = dot == std::string::npos ? std::string() : name.substr(dot);
            if (!rest.empty() && rest != kPin && rest != kTmp && rest != kUpload)
                continue;
            if (!all && anyEntry(file(id, kPin)))
                continue;
            removeFile(m_path / name);
        }
    }

private:
    fs::path m_path;
};

// One queue per directory for the whole process: operations wait for the one before them,
// whether it succeeded or failed.
std::map<std::string, std::shared_ptr<core::session::Completion>> &tails()
{
    static std::map<std::string, std::shared_ptr<core::session::Completion>> table;
    return table;
}

// Makes spellings such as "a/./b" and "a/b" share one queue. The work is on the text only; links
// are not resolved.
std::string normalised(const std::string &directory)
{
    return fs::absolute(fs::path(directory)).lexically_normal().string();
}

// Runs `action` after the directory's previous operation, in a worker of its own, so file
// access never blocks the main loop.
template <typename T> QCoro::Task<T> serialize(std::string directory, std::function<T()> action)
{
    // A QCoro task starts running when it is called, so the place in the queue is taken at once
    // and operations run in call order. Nothing may suspend between reading the old tail and
    // storing the new one, or two operations could wait for the same predecessor and overlap.
    const auto key = normalised(directory);
    auto previous = tails()[key];
    auto mine = std::make_shared<core::session::Completion>();
    tails()[key] = mine;
    if (previous)
        co_await *previous;
    // optional cannot hold void, so an action without a result stores a bool instead. The struct
    // is shared because both the worker and this coroutine use it.
    struct Outcome
    {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    QThread *worker = QThread::create([action = std::move(action), outcome] {
        try {
            if constexpr (std::is_void_v<T>) {
                action();
                outcome->value = true;
            } else {
                outcome->value = action();
            }
        } catch (...) {
            // An exception leaving a thread would end the process, so it is carried back and
            // rethrown in the awaiting coroutine.
            outcome->error = std::current_exception();
        }
    });
    auto done = std::make_shared<core::session::Completion>();
    // The application object as context moves this handler to the main thread, so the thread
    // object is released and the coroutine resumed there and not in the worker.
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [worker, done] {
        worker->deleteLater();
        done->fire();
    });
    worker->start();
    co_await *done;
    // Fired before any error is rethrown, so a failed action does not block the operations queued
    // behind it.
    mine->fire();
    const auto found = tails().find(key);
    // Only the last operation in the queue removes the entry. If a later one has replaced the
    // tail, erasing it would let the next caller start without waiting.
    if (found != tails().end() && found->second == mine)
        tails().erase(found);
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}

} // namespace

// Generation 3 under "/data/chat" gives "/data/chat/photos/<accountId>/3". The account id must
// pass the same test as a photo id, and generations start at 1. Nothing is created on disk here.
std::string photoCacheDirectory(
    const std::string &chatDirectory, const std::string &accountId, std::int64_t generation)
{
    if (!PhotoLimits::validId(accountId) || generation < 1)
        throw PhotoFailure("Некорректный аккаунт для кеша фотографий.");
    return chatDirectory + "/photos/" + accountId + "/" + std::to_string(generation);
}

PhotoCache::PhotoCache(std::string directory, std::int64_t maxBytes)
    : m_directory(std::move(directory))
    , m_maxBytes(maxBytes)
{
    requireLimit(maxBytes);
}

// Stores a blob, or refreshes one already there with identical bytes without rewriting it.
// Different bytes under a known id are refused before any marker changes, so one id stands for one
// content. The limit is the one in force at the call, not when the queue reaches it.
QCoro::Task<void> PhotoCache::put(
    std::string id, std::vector<std::uint8_t> blob, PutOptions options)
{
    requireBlob(blob);
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    const auto limit = m_maxBytes;
    std::function<void()> action = [dir, id, blob = std::move(blob), options, limit] {
        dir.initialize();
        const auto photo = dir.file(id);
        const bool present = anyEntry(photo);
        if (present) {
            if (!isRegular(photo))
                throw PhotoFailure(kBadFile);
            const auto size = fs::file_size(photo);
            const auto bytes = size == blob.size() ? readAll(photo, blob.size()) : std::nullopt;
            if (!bytes || *bytes != blob)
                throw PhotoFailure(kDiffers);
        }
        if (options.pinned) {
            // Pinned photos cannot be evicted, so together they must fit the limit. With a limit
            // of 100, other pins holding 70 and a blob of 40, the sum of 110 is refused before
            // anything is written. The photo's own id is skipped so that pinning it again does not
            // count it twice.
            std::int64_t pinned = 0;
            for (const auto &other : dir.photoFiles()) {
                if (other != id && anyEntry(dir.file(other, kPin)))
                    pinned += static_cast<std::int64_t>(fs::file_size(dir.file(other)));
            }
            if (pinned + static_cast<std::int64_t>(blob.size()) > limit)
                throw PhotoFailure(kFull);
            // The pin and marker are written before the photo, so a crash in between cannot leave
            // a photo that was meant to be pinned open to eviction.
            writeText(dir.file(id, kPin), "");
        }
        if (options.upload)
            writeText(dir.file(id, kUpload), "pending");
        if (!present)
            writeAtomically(fs::path(dir.file(id)).parent_path(), id, blob);
        // Touching comes before eviction: it makes this photo the newest and so the last
        // candidate. An unpinned photo can still be evicted here when pinned ones take up the
        // room.
        touch(photo);
        dir.evict(limit);
    };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

// Returns the blob and renews its recency, or nullopt when there is no usable copy. A wrong size,
// a short read or a wrong first byte counts as damage.
QCoro::Task<std::optional<std::vector<std::uint8_t>>> PhotoCache::get(std::string id)
{
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    std::function<std::optional<std::vector<std::uint8_t>>()> action
        = [dir, id]() -> std::optional<std::vector<std::uint8_t>> {
        const auto photo = dir.file(id);
        if (!isRegular(photo))
            return std::nullopt;
        const auto size = static_cast<std::int64_t>(fs::file_size(photo));
        if (size >= PhotoLimits::kMinBlob && size <= PhotoLimits::kMaxBlob) {
            auto bytes = readAll(photo, static_cast<std::size_t>(size));
            if (bytes && (*bytes)[0] == 0x01) {
                touch(photo);
                return bytes;
            }
        }
        // A damaged copy goes; its pin and marker stay for the message that needs it.
        removeFile(photo);
        return std::nullopt;
    };
    auto task = serialize<std::optional<std::vector<std::uint8_t>>>(m_directory, std::move(action));
    auto result = co_await std::move(task);
    co_return result;
}

// Takes the photo and all its companions, whether it is pinned or not.
QCoro::Task<void> PhotoCache::remove(std::string id)
{
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    std::function<void()> action = [dir, id] {
        for (const char *suffix : {"", kPin, kTmp, kUpload})
            removeFile(dir.file(id, suffix));
    };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

// Does not require the photo to be present and does not test the pinned total, unlike put.
QCoro::Task<void> PhotoCache::pin(std::string id)
{
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    std::function<void()> action = [dir, id] {
        dir.initialize();
        writeText(dir.file(id, kPin), "");
    };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

// Drops the upload marker along with the pin, then evicts, because the photo may have been held
// above the limit only by its pin.
QCoro::Task<void> PhotoCache::unpin(std::string id)
{
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    const auto limit = m_maxBytes;
    std::function<void()> action = [dir, id, limit] {
        removeFile(dir.file(id, kPin));
        removeFile(dir.file(id, kUpload));
        dir.evict(limit);
    };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

// Does nothing without a marker, so a photo that was never queued for upload, or was unpinned
// meanwhile, does not gain one. The write also restarts the time needsUpload measures.
QCoro::Task<void> PhotoCache::markUploaded(std::string id)
{
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    std::function<void()> action = [dir, id] {
        const auto marker = dir.file(id, kUpload);
        if (!isRegular(marker))
            return;
        writeText(marker, "uploaded");
        touch(marker);
    };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

QCoro::Task<bool> PhotoCache::needsUpload(std::string id)
{
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    std::function<bool()> action = [dir, id] {
        const auto marker = dir.file(id, kUpload);
        if (!isRegular(marker))
            return false;
        // Anything but the finished word counts as pending, so a marker cut short by a crash leads
        // to another upload and not to a lost one.
        if (readText(marker) != "uploaded")
            return true;
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(marker);
        return age >= kUploadAgainAfter;
    };
    auto task = serialize<bool>(m_directory, std::move(action));
    auto result = co_await std::move(task);
    co_return result;
}

// Swaps a stored blob for another only if the file still holds exactly `previous` and has neither
// pin nor upload marker. Otherwise it returns quietly, and the caller is not told that nothing
// changed.
QCoro::Task<void> PhotoCache::repair(
    std::string id, std::vector<std::uint8_t> previous, std::vector<std::uint8_t> replacement)
{
    requireBlob(replacement);
    requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    const auto limit = m_maxBytes;
    std::function<void()> action
        = [dir, id, previous = std::move(previous), replacement = std::move(replacement), limit] {
              dir.initialize();
              if (anyEntry(dir.file(id, kPin)) || anyEntry(dir.file(id, kUpload)))
                  return;
              const auto photo = dir.file(id);
              if (!isRegular(photo) || fs::file_size(photo) != previous.size())
                  return;
              const auto bytes = readAll(photo, previous.size());
              // Changed meanwhile: left as it is.
              if (!bytes || *bytes != previous)
                  return;
              writeAtomically(photo.parent_path(), id, replacement);
              touch(photo);
              dir.evict(limit);
          };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

// Makes the pins on disk match `pending`. Ids outside the set lose their pin, marker and temporary
// file; their photos stay until eviction needs the room. Ids in the set get a pin even when the
// photo is absent.
QCoro::Task<void> PhotoCache::reconcilePins(std::set<std::string> pending)
{
    for (const auto &id : pending)
        requireId(id);
    const auto dir = Directory(fs::path(m_directory));
    const auto limit = m_maxBytes;
    std::function<void()> action = [dir, pending = std::move(pending), limit] {
        dir.initialize();
        for (const auto &name : dir.regularFiles()) {
            for (const char *suffix : {kPin, kUpload, kTmp}) {
                const std::string_view s(suffix);
                // An id is 36 characters, so a pin's name has exactly 40 and an upload marker's
                // 43. Other lengths are not files of the cache.
                if (name.size() != 36 + s.size() || !name.ends_with(s))
                    continue;
                const auto id = name.substr(0, 36);
                if (PhotoLimits::validId(id) && !pending.contains(id))
                    removeFile(dir.file(id, suffix));
            }
        }
        for (const auto &id : pending)
            writeText(dir.file(id, kPin), "");
        dir.evict(limit);
    };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

// The new limit applies at once to later calls, while operations already queued keep the limit
// they captured. Lowering it evicts as soon as the queue allows.
QCoro::Task<void> PhotoCache::setMaxBytes(std::int64_t maxBytes)
{
    requireLimit(maxBytes);
    m_maxBytes = maxBytes;
    const auto dir = Directory(fs::path(m_directory));
    std::function<void()> action = [dir, maxBytes] { dir.evict(maxBytes); };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

QCoro::Task<void> PhotoCache::clear()
{
    const auto dir = Directory(fs::path(m_directory));
    std::function<void()> action = [dir] { dir.clear(false); };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

QCoro::Task<void> PhotoCache::clearAll()
{
    const auto dir = Directory(fs::path(m_directory));
    std::function<void()> action = [dir] { dir.clear(true); };
    auto task = serialize<void>(m_directory, std::move(action));
    co_await std::move(task);
}

} // namespace photos
