/*
 * Keeps one JSON array of "device/revision" strings per account and uses it to find and delete the
 * keychain items named after those scopes. The public operations queue through serialised, which
 * lets one run per account at a time, and then a do-method reads the index, deletes or adds, and
 * stores the result. Deletions and index writes are read back, so a store that silently keeps or
 * loses data ends in an exception. Items are deleted before the index stops listing them, so an
 * interrupted clean-up can be repeated. The queue lives in a static map shared by all instances.
 */
#include "features/pin/data/pin_local_index.h"

#include "core/encoding/text_form.h"
#include "core/failure/failure.h"
#include "core/session/completion.h"
#include "core/storage/key_value_store.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace pin {

namespace {

// A full index fits: 128 entries of at most 47 characters, with quotes, commas and brackets, make
// 6016 + 256 + 127 + 2 = 6401 characters.
constexpr std::size_t kMaxText = 8192;
constexpr std::size_t kMaxEntries = 128;

// Holds the completion of the last queued operation per account. There is no lock, so all callers
// have to share one thread.
std::map<std::string, std::shared_ptr<core::session::Completion>> &pendingByAccount()
{
    static std::map<std::string, std::shared_ptr<core::session::Completion>> pending;
    return pending;
}

bool validEntry(const nlohmann::json &entry)
{
    if (!entry.is_string())
        return false;
    // "<lower-case uuid>/<revision>", the revision 1 to 10 digits without a leading zero.
    const std::string_view text = entry.get_ref<const std::string &>();
    // 36 characters of uuid, the slash and 1 to 10 digits give 38 to 47. The length test comes
    // first because it makes positions 36 and 37 valid to read; refusing '0' at 37 also rules out
    // revision 0.
    if (text.size() < 38 || text.size() > 47 || text[36] != '/' || text[37] == '0')
        return false;
    const auto revision = text.substr(37);
    return core::isLowerUuidText(text.substr(0, 36))
        && std::all_of(
            revision.begin(), revision.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char kInvalid[] = "Invalid local cleanup index";

// A stored index as read: whether it is JSON at all, whether it keeps every rule, and its valid,
// unique entries in stored order (all of them when it keeps the rules).
struct IndexReading
{
    bool json = false;
    bool valid = false;
    std::vector<std::string> entries;
};

IndexReading readIndex(const std::string &text)
{
    IndexReading reading;
    // The last argument turns parse exceptions off, so broken text yields a discarded value. Text
    // that is JSON but no array leaves json true and valid false, which entries reports
    // differently.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    reading.json = !json.is_discarded();
    if (!json.is_array())
        return reading;
    reading.valid = text.size() <= kMaxText && json.size() <= kMaxEntries;
    std::set<std::string> seen;
    for (const auto &entry : json) {
        // A bad or repeated entry marks the whole index invalid, yet reading goes on, because
        // doClear still uses the good entries.
        if (!validEntry(entry) || !seen.insert(entry.get<std::string>()).second) {
            reading.valid = false;
            continue;
        }
        reading.entries.push_back(entry.get<std::string>());
    }
    return reading;
}

std::string scopeOf(const PinEnvelopeIdentity &identity)
{
    return identity.deviceId + "/" + std::to_string(identity.revision);
}

std::string historyKey(
    const std::string &account, const std::string &device, const std::string &revision)
{
    return "zemaro.history.wrapped.v4." + account + "." + device + "." + revision;
}

std::string deviceKey(const char *prefix, const std::string &account, const std::string &device)
{
    return std::string(prefix) + account + "." + device;
}

} // namespace

PinLocalIndex::PinLocalIndex(std::string accountId, std::shared_ptr<core::KeyValueStore> store)
    : m_accountId(std::move(accountId))
    , m_store(std::move(store))
{ }

std::string PinLocalIndex::key(const std::string &accountId)
{
    return "zemaro.pin.cleanup.v1." + accountId;
}

QCoro::Task<void> PinLocalIndex::serialised(std::function<QCoro::Task<void>()> operation)
{
    auto &pending = pendingByAccount();
    // Taking the predecessor and registering as the new tail happen before the first suspension,
    // so a third caller waits for the second, not for the first. An operation must never call
    // remember, pruneOlder or clear of its own account and await it: it would wait for its own
    // completion.
    const auto previous = pending[m_accountId];
    const auto mine = std::make_shared<core::session::Completion>();
    pending[m_accountId] = mine;
    if (previous)
        co_await *previous;
    // The exception is held back until the completion has fired; otherwise one failed operation
    // would block every later one of this account. Successors do not see the failure.
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    mine->fire();
    auto &now = pendingByAccount();
    const auto found = now.find(m_accountId);
    // Erase only while this operation is still the tail. If another has queued since, the entry is
    // its completion, and removing it would let a newcomer start beside it.
    if (found != now.end() && found->second == mine)
        now.erase(found);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<std::vector<std::string>> PinLocalIndex::entries()
{
    const auto text = co_await m_store->read(key(m_accountId));
    if (!text)
        co_return std::vector<std::string>();
    // The length is checked before the text is read as JSON.
    if (text->size() > kMaxText)
        throw std::logic_error(kInvalid);
    auto reading = readIndex(*text);
    if (!reading.json)
        throw core::FormatError("local cleanup index is not JSON");
    if (!reading.valid)
        throw std::logic_error(kInvalid);
    co_return std::move(reading.entries);
}

QCoro::Task<void> PinLocalIndex::write(std::vector<std::string> entries)
{
    const std::string text = nlohmann::json(entries).dump();
    co_await m_store->write(key(m_accountId), text);
    const auto back = co_await m_store->read(key(m_accountId));
    // A missing item compares unequal too, so a write that left nothing behind also fails.
    if (back != text)
        throw std::logic_error("Local cleanup index write failed");
}

QCoro::Task<void> PinLocalIndex::deleteVerified(std::string key)
{
    co_await m_store->remove(key);
    const auto left = co_await m_store->read(key);
    if (left)
        throw std::logic_error("Local cleanup failed");
}

QCoro::Task<void> PinLocalIndex::remember(PinEnvelopeIdentity identity)
{
    // The identity is captured by value because the run may begin long after this call. The index
    // object is captured by pointer and has to live until the task ends.
    const std::function<QCoro::Task<void>()> run
        = [this, identity] { return doRemember(identity); };
    co_await serialised(run);
}

QCoro::Task<void> PinLocalIndex::pruneOlder(PinEnvelopeIdentity identity)
{
    const std::function<QCoro::Task<void>()> run = [this, identity] { return doPrune(identity); };
    co_await serialised(run);
}

QCoro::Task<void> PinLocalIndex::clear(
    std::optional<PinEnvelopeIdentity> identity, bool preservePin)
{
    const std::function<QCoro::Task<void>()> run
        = [this, identity, preservePin] { return doClear(identity, preservePin); };
    co_await serialised(run);
}

QCoro::Task<void> PinLocalIndex::doRemember(PinEnvelopeIdentity identity)
{
    if (identity.accountId != m_accountId)
        throw std::logic_error("Invalid cleanup scope");
    auto current = co_await entries();
    const auto scope = scopeOf(identity);
    if (std::find(current.begin(), current.end(), scope) != current.end())
        co_return;
    // Checked before the write: a 129th entry would produce an index that readIndex refuses from
    // then on.
    if (current.size() >= kMaxEntries)
        throw std::logic_error("Local cleanup index limit");
    current.push_back(scope);
    std::sort(current.begin(), current.end());
    co_await write(std::move(current));
}

QCoro::Task<void> PinLocalIndex::doPrune(PinEnvelopeIdentity identity)
{
    if (identity.accountId != m_accountId)
        throw std::logic_error("Invalid cleanup scope");
    const auto current = co_await entries();
    std::vector<std::string> kept;
    for (const auto &entry : current) {
        const auto slash = entry.find('/');
        const auto device = entry.substr(0, slash);
        // Ten digits can reach 9999999999, beyond 32 bits, hence stoll; validEntry has already
        // ensured that only digits follow the slash.
        const auto revision = std::stoll(entry.substr(slash + 1));
        // With revisions 3, 4 and 5 stored for this device and 5 given, 3 and 4 are deleted and 5
        // stays. Other devices are kept whatever their revision.
        if (device == identity.deviceId && revision < identity.revision) {
            const auto name = historyKey(m_accountId, device, entry.substr(slash + 1));
            co_await deleteVerified(name);
            co_await deleteVerified(name + ".reset");
        } else {
            kept.push_back(entry);
        }
    }
    // Written only after all deletions succeeded. If one throws, the stored index still names
    // every scope and the next prune meets them again.
    co_await write(std::move(kept));
}

QCoro::Task<void> PinLocalIndex::doClear(
    std::optional<PinEnvelopeIdentity> identity, bool preservePin)
{
    if (identity && identity->accountId != m_accountId)
        throw std::logic_error("Invalid cleanup scope");
    // A damaged index must not keep the account's data on this computer: what can still be read
    // of it is used, the identity's device is cleared anyway, and the index is written anew.
    const auto text = co_await m_store->read(key(m_accountId));
    std::vector<std::string> current;
    bool damaged = false;
    if (text) {
        auto reading = readIndex(*text);
        // Text that is not JSON also counts as damaged and gives no entries, so only the
        // identity's device, if given, is cleared.
        damaged = !reading.valid;
        current = std::move(reading.entries);
    }
    std::vector<std::string> devices;
    // Several revisions can name the same device; its per-device items need deleting once.
    const auto addDevice = [&devices](const std::string &device) {
        if (std::find(devices.begin(), devices.end(), device) == devices.end())
            devices.push_back(device);
    };
    if (identity)
        addDevice(identity->deviceId);
    for (const auto &entry : current) {
        const auto slash = entry.find('/');
        addDevice(entry.substr(0, slash));
        const auto name = historyKey(m_accountId, entry.substr(0, slash), entry.substr(slash + 1));
        co_await deleteVerified(name);
        co_await deleteVerified(name + ".reset");
    }
    for (const auto &device : devices)
        co_await deleteVerified(deviceKey("zemaro.emergency.trust.v1.", m_accountId, device));
    // When the PIN is kept, an intact index stays as it is, so that a later full clear still finds
    // these devices through it.
    if (preservePin) {
        if (damaged)
            co_await write(std::move(current));
        co_return;
    }
    for (const auto &device : devices) {
        co_await deleteVerified(deviceKey("zemaro.emergency.private.v1.", m_accountId, device));
        co_await deleteVerified(
            deviceKey("zemaro.emergency.settings-observation.v1.", m_accountId, device));
        const auto envelope = deviceKey("zemaro.pin.opaque.v1.", m_accountId, device);
        co_await deleteVerified(envelope);
        co_await deleteVerified(envelope + ".staged");
        const auto unprotected = deviceKey("zemaro.pin.unprotected.v1.", m_accountId, device);
        co_await deleteVerified(unprotected);
        co_await deleteVerified(unprotected + ".staged");
        co_await deleteVerified(deviceKey("zemaro.pin.transition.v1.", m_accountId, device));
    }
    // Last on purpose: if any deletion above throws, the index survives and the clean-up can be
    // run again for the same devices.
    co_await deleteVerified(key(m_accountId));
}

} // namespace pin
