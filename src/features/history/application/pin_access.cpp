/*
 * Supplies the defaults in force until a PIN lock overrides them: a session that is never open,
 * and a record factory with nothing in it.
 */
#include "features/history/application/pin_access.h"

namespace history {

namespace {

// No PIN lock yet: never a session.
class NoPinSession final : public PinSessionAccess
{
public:
    std::uint64_t sessionId() const override { return 0; }
    std::optional<std::string> accountId() const override { return std::nullopt; }
    std::optional<PinEnvelopeIdentity> envelopeIdentity() const override { return std::nullopt; }
    bool leaseValid() const override { return false; }
    // Empty braces make an optional without a value, not an empty secret, so callers see that
    // there is no proof.
    std::optional<core::SecretBytes> pinProofFor(const std::string &) const override { return {}; }
    std::optional<core::SecretBytes> pinGrantFor(const std::string &) const override { return {}; }
    std::optional<core::SecretBytes> localPinKeyFor(const std::string &) const override
    {
        return {};
    }
    void lock() override { }
};

} // namespace

const core::state::Provider<PinSessionAccess> historyPinSessionProvider {
    "historyPinSession", [](core::state::Ref &) -> std::shared_ptr<PinSessionAccess> {
        return std::make_shared<NoPinSession>();
    }};

// The shared pointer is set but the std::function in it is empty. Calling it would throw
// std::bad_function_call, so test it first.
const core::state::Provider<PinLocalRecordsFactory> pinLocalRecordsProvider {"pinLocalRecords",
    [](core::state::Ref &) { return std::make_shared<PinLocalRecordsFactory>(); }};

} // namespace history
