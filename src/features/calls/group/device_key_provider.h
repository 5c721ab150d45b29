#pragma once

// The frame keys of one group media: per participant identity, the sender key of the newest
// epoch installed, derived into its AES-GCM frame key. One key per participant (no shared key),
// no ratcheting, a ring of 128 indexes (the epoch), PBKDF2 with the fixed salt of
// sfu_frame_layout.md. Deriving takes tens of milliseconds, so it runs off the main loop.

#include "core/crypto/secret_bytes.h"
#include "features/calls/group/sfu_frame_crypto.h"

#include <map>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace calls {

class DeviceKeyProvider
{
public:
    static constexpr int kKeyRingSize = SfuFrameSealer::kKeyRingSize;

    static QCoro::Task<std::shared_ptr<DeviceKeyProvider>> create();
    ~DeviceKeyProvider();

    // Installs the identity's raw key at the index. A key of the wrong size, an index outside the
    // ring or below the identity's newest fails with CallFailure "Нативный модуль отклонил ключ
    // медиа."; on success the identity's newest index becomes index.
    QCoro::Task<void> setRawKey(core::SecretBytes key, int index, std::string identity);
    // The identity's newest index, 0 when none.
    int latestIndex(const std::string &identity) const;
    // The identity's frame key at its newest index, null when none. Shared so that a streaming
    // thread can key a new opener at once; wiped when the last holder lets go.
    std::shared_ptr<const SfuFrameKey> frameKey(const std::string &identity) const;
    // Wipes the identity's key (a participant not in the epoch any more).
    void forget(const std::string &identity);
    // Wipes every key; later installs fail.
    void dispose();

private:
    struct Entry
    {
        int index = 0;
        std::shared_ptr<const SfuFrameKey> key;
    };
    std::map<std::string, Entry> m_keys;
    bool m_disposed = false;
};

} // namespace calls
