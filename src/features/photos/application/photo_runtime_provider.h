#pragma once

// The state holder of the active account's photo runtime, and what it needs of the PIN lock,
// the history key and the settings. The application fills in those three inputs (their
// defaults: no PIN session, no history key, the default cache size); tests give their own.

#include "core/crypto/secret_bytes.h"
#include "core/state/async_value.h"
#include "core/state/provider.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>

namespace core::state {
class Container;
}

namespace photos {

class PhotoRuntime;

// The PIN session as the photo runtime sees it. The holder yields a new instance whenever the
// session changes, so the runtime built on the old one is closed.
class PhotoPinSession
{
public:
    virtual ~PhotoPinSession() = default;
    // The session's account; none while there is no session.
    virtual std::optional<std::string> accountId() const = 0;
    virtual bool valid() const = 0;
    // The session's protocol lease exists and has not run out.
    virtual bool leaseValid() const = 0;
    virtual std::optional<core::SecretBytes> pinProofFor(const std::string &accountId) const = 0;
    virtual std::optional<core::SecretBytes> pinGrantFor(const std::string &accountId) const = 0;
    // Drops the session and brings the PIN screen.
    virtual void lock() = 0;
};
extern const core::state::Provider<PhotoPinSession> photoPinSessionProvider;

// The open history key's generation; fails while the key cannot be opened. Rebuilt with the key.
using PhotoKeyGeneration = std::function<QCoro::Task<std::int64_t>()>;
extern const core::state::Provider<PhotoKeyGeneration> photoKeyGenerationProvider;

// The private chat directory (asked of the host each time by default).
using PhotoChatDirectory = std::function<QCoro::Task<QString>()>;
extern const core::state::Provider<PhotoChatDirectory> photoChatDirectoryProvider;

// The cache size setting, in megabytes; `changed` when the user picks another size.
class PhotoCacheSetting : public QObject
{
    Q_OBJECT
public:
    virtual int megabytes() const = 0;
    // Stores a new size; a message for the user when that was refused or went wrong.
    virtual QCoro::Task<std::optional<QString>> update(int megabytes) = 0;
signals:
    void changed();
};
extern const core::state::Provider<PhotoCacheSetting> photoCacheSettingProvider;

std::int64_t cacheBytes(int megabytes);

// Loading, the runtime, or the failure that stopped its build.
class PhotoRuntimeHolder : public QObject
{
    Q_OBJECT
public:
    using State = core::state::AsyncValue<std::shared_ptr<PhotoRuntime>>;
    const State &state() const { return m_state; }
    bool current() const { return m_current; }
    // Waits until the build settles; the runtime, or its failure thrown.
    QCoro::Task<std::shared_ptr<PhotoRuntime>> value();
    void settle(State state);
    void retire() { m_current = false; }
signals:
    void settled();

private:
    State m_state;
    bool m_current = true;
};
extern const core::state::Provider<PhotoRuntimeHolder> photoRuntimeProvider;

// What the chat engine asks of the account's photos; each waits for the runtime first.
// `descriptor` is the photo's descriptor as its message carries it.
QCoro::Task<void> uploadPhoto(core::state::Container &container, nlohmann::ordered_json descriptor);
QCoro::Task<void> retainPhoto(core::state::Container &container, std::string photoId);
QCoro::Task<void> releasePhoto(core::state::Container &container, std::string photoId);
QCoro::Task<void> reconcilePendingPhotos(
    core::state::Container &container, std::set<std::string> photoIds);

// The log-out clean-up's photo step.
void installPhotoCleanupSteps(core::state::Container &container);

} // namespace photos
