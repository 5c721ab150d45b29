#pragma once

// The per-account photo engine for one history-key generation, alive only while the account's
// PIN session is valid. Once closed (lock, log-out, a change of account, session, client or key)
// every transfer in flight is cancelled and every later call fails, so no photo is decrypted or
// fetched for a locked account. Operations may overlap; the cache orders their file access.

#include "core/network/cancel_token.h"
#include "features/photos/domain/photo_descriptor.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace core::session {
class Completion;
}

namespace photos {

class PhotoCache;
class PhotoCrypto;
class PhotoGateway;
class PhotoExporter;
class PhotoNetworkPolicy;

// Views that show decrypted photos drop their decoded images when told to.
class DecodedPhotoImages : public QObject
{
    Q_OBJECT
public:
    static DecodedPhotoImages &instance();
    static void clear() { emit instance().clearRequested(); }
signals:
    void clearRequested();
};

class PhotoRuntime : public QObject, public std::enable_shared_from_this<PhotoRuntime>
{
    Q_OBJECT
public:
    static constexpr const char *kLocked = "Приложение заблокировано. Введите PIN.";

    struct Parts
    {
        std::shared_ptr<PhotoCache> cache;
        std::shared_ptr<PhotoCrypto> crypto;
        std::shared_ptr<PhotoGateway> client;
        std::shared_ptr<PhotoNetworkPolicy> policy; // default: on the shared monitor
        std::shared_ptr<PhotoExporter> exporter; // default: saving is never offered
    };

    PhotoRuntime(
        std::string accountId, std::int64_t generation, Parts parts, std::function<bool()> current);
    ~PhotoRuntime() override;

    QCoro::Task<PhotoDescriptor> prepare(std::vector<std::uint8_t> picked);
    QCoro::Task<PhotoDescriptor> prepareForward(PhotoDescriptor descriptor);
    QCoro::Task<void> upload(PhotoDescriptor descriptor);
    // The plain JPEG (the caller wipes it), or none: an automatic load off a free connection,
    // or a transfer cancelled meanwhile.
    QCoro::Task<std::optional<std::vector<std::uint8_t>>> load(
        PhotoDescriptor descriptor, bool download);
    QCoro::Task<bool> save(PhotoDescriptor descriptor, std::function<QCoro::Task<bool>()> wanted);
    QCoro::Task<void> retain(std::string id);
    QCoro::Task<void> release(std::string id);
    QCoro::Task<void> reconcilePending(std::set<std::string> ids);
    QCoro::Task<void> setCacheLimit(std::int64_t bytes);
    QCoro::Task<void> clearCache();

    void close();
    bool isClosed() const;
    // Resolves once no operation is in flight.
    QCoro::Task<void> drained();

    const std::string &accountId() const { return m_accountId; }
    std::int64_t generation() const { return m_generation; }
    const std::shared_ptr<PhotoCache> &cache() const { return m_cache; }
    int inFlight() const { return m_inFlight; }

    // Every runtime of the account not yet unregistered (closed with nothing in flight).
    static std::vector<std::shared_ptr<PhotoRuntime>> runtimesOf(const std::string &accountId);

signals:
    void closed();
    void wifiChanged(bool wifi);

private:
    template <typename T, typename Body> QCoro::Task<T> run(Body body);
    void check();
    void begin();
    void end();
    void unregister();
    std::uint64_t addTransfer(const core::CancelToken &token, bool automatic);
    void removeTransfer(std::uint64_t id);

    QCoro::Task<PhotoDescriptor> doPrepare(std::vector<std::uint8_t> picked);
    QCoro::Task<PhotoDescriptor> doPrepareForward(PhotoDescriptor descriptor);
    QCoro::Task<void> doUpload(PhotoDescriptor descriptor);
    QCoro::Task<std::optional<std::vector<std::uint8_t>>> doLoad(
        PhotoDescriptor descriptor, bool download);
    QCoro::Task<bool> doSave(PhotoDescriptor descriptor, std::function<QCoro::Task<bool>()> wanted);
    QCoro::Task<bool> allowed(std::function<QCoro::Task<bool>()> wanted);
    QCoro::Task<void> doClear();

    std::string m_accountId;
    std::int64_t m_generation;
    std::shared_ptr<PhotoCache> m_cache;
    std::shared_ptr<PhotoCrypto> m_crypto;
    std::shared_ptr<PhotoGateway> m_client;
    std::shared_ptr<PhotoNetworkPolicy> m_policy;
    std::shared_ptr<PhotoExporter> m_exporter;
    std::function<bool()> m_current;
    bool m_closed = false;
    bool m_registered = true;
    int m_inFlight = 0;
    std::shared_ptr<core::session::Completion> m_drained;
    std::uint64_t m_nextTransfer = 1;
    std::map<std::uint64_t, core::CancelToken> m_transfers;
    std::set<std::uint64_t> m_automatic;
    QMetaObject::Connection m_wifi;
};

// Log-out: closes the account's runtimes, waits until they are drained, then removes every photo,
// pin, upload marker and temporary file of every generation under `chatDirectory`. Directories
// and foreign files stay.
QCoro::Task<void> deletePhotoCache(std::string chatDirectory, std::string accountId);

// Leftovers of earlier runs; on this platform picked images never touch the disk outside the
// cache, so there is nothing to clean.
class PhotoTemporaryFiles
{
public:
    static QCoro::Task<void> cleanupPreviousRuns();
};

// Up to three tries, 30 seconds apart; the last failure is dropped.
QCoro::Task<void> startPhotoTemporaryCleanup(
    std::function<QCoro::Task<void>()> cleanup = PhotoTemporaryFiles::cleanupPreviousRuns,
    std::chrono::milliseconds pause = std::chrono::seconds(30));

} // namespace photos
