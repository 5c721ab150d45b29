#pragma once

// Sealed photo blobs on disk, one cache per account and history-key generation. Only ciphertext
// lives here. Beside each blob: a pin (a message still needs it) and an upload marker. Recency is
// the photo file's modification time, so nothing needs rebuilding after a restart. Operations on
// one directory run one at a time, whichever cache object they come through.

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace photos {

// "<private chat directory>/photos/<account id>/<generation>"; the directory is made on the
// first write.
std::string photoCacheDirectory(
    const std::string &chatDirectory, const std::string &accountId, std::int64_t generation);

struct PhotoPutOptions
{
    bool pinned = false;
    bool upload = false;
};

class PhotoCache
{
public:
    static constexpr std::int64_t kDefaultMaxBytes = 524288000;

    explicit PhotoCache(std::string directory, std::int64_t maxBytes = kDefaultMaxBytes);

    using PutOptions = PhotoPutOptions;

    QCoro::Task<void> put(std::string id, std::vector<std::uint8_t> blob, PutOptions options = {});
    QCoro::Task<std::optional<std::vector<std::uint8_t>>> get(std::string id);
    QCoro::Task<void> remove(std::string id);
    QCoro::Task<void> pin(std::string id);
    QCoro::Task<void> unpin(std::string id);
    QCoro::Task<void> markUploaded(std::string id);
    QCoro::Task<bool> needsUpload(std::string id);
    QCoro::Task<void> repair(
        std::string id, std::vector<std::uint8_t> previous, std::vector<std::uint8_t> replacement);
    QCoro::Task<void> reconcilePins(std::set<std::string> pending);
    QCoro::Task<void> setMaxBytes(std::int64_t maxBytes);
    QCoro::Task<void> clear();
    QCoro::Task<void> clearAll();

    const std::string &directory() const { return m_directory; }
    std::int64_t maxBytes() const { return m_maxBytes; }

private:
    std::string m_directory;
    std::int64_t m_maxBytes;
};

} // namespace photos
