/*
 * Answers the group call screens' questions about the program by reading the container at each
 * call instead of keeping copies of the values. Subscriptions to the account, the PIN session and
 * the curtain all end in the same changed() signal, which carries no data: a screen that hears it
 * has to ask again. The contact list is followed differently, because contacts() itself looks up
 * the current list and moves the signal connection to it.
 */
#include "group_call_screens.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_list.h"
#include "features/photos/profile/profile.h"
#include "features/photos/profile/profile_providers.h"
#include "features/pin/application/pin_providers.h"

namespace app {
namespace {

// The active account, its PIN session, the curtain, the profile and the contact list.
class ContainerContext final : public calls::GroupCallScreenContext
{
public:
    explicit ContainerContext(core::state::Container &container)
        : m_container(container)
    {
        // The generic parameter lets one lambda serve listeners of three value types. The new
        // value is dropped because the getters read the container afresh.
        const auto changed = [this](auto) { emit this->changed(); };
        m_watches.push_back(
            container.listen<accounts::StoredAccount>(accounts::activeAccountProvider, changed));
        m_watches.push_back(
            container.listen<pin::PinSessionController>(pin::pinSessionProvider, changed));
        m_watches.push_back(
            container.listen<pin::PinCurtainController>(pin::pinCurtainProvider, changed));
        // The profile and the contact list are only read while the home holds them: holding
        // them here would keep them past the account's home and change when they reload.
    }

    bool unlocked() const override
    {
        // The ids are compared because a valid session may belong to another account than the
        // active one; that counts as locked.
        const auto account = m_container.read(accounts::activeAccountProvider);
        const auto &session = m_container.read(pin::pinSessionProvider)->session();
        return account && session && session->valid() && session->accountId() == account->id;
    }
    bool curtain() const override { return m_container.read(pin::pinCurtainProvider)->shown(); }
    calls::GroupCallOwnProfile own() const override
    {
        calls::GroupCallOwnProfile own;
        const auto account = m_container.read(accounts::activeAccountProvider);
        if (!account)
            return own;
        own.id = account->id;
        own.nickname = account->nickname;
        own.displayName = account->displayName;
        const auto profile = m_container.exists(photos::profileControllerProvider)
            ? m_container.read(photos::profileControllerProvider)
            : nullptr;
        // A loaded profile replaces the stored names only when it is the active account's. With
        // account A active and a profile of B, the names stay those of A and avatarId stays unset.
        if (profile && profile->profile() && profile->profile()->userId == account->id) {
            own.nickname = profile->profile()->nickname;
            own.displayName = profile->profile()->displayName;
            own.avatarId = profile->profile()->avatarId;
        }
        return own;
    }
    calls::GroupCallContacts contacts() const override
    {
        calls::GroupCallContacts out;
        // The interface makes contacts() const, while following a list changes members.
        // groupCallScreenContext() creates the object non-const, so the cast is well defined.
        const_cast<ContainerContext *>(this)->followList();
        // No list yet is reported as loading; failed is kept for a list that has stopped loading
        // without a value.
        if (!m_list || m_list->state().isLoading()) {
            out.loading = true;
            return out;
        }
        const auto *list = m_list->state().value();
        if (!list) {
            out.failed = true;
            return out;
        }
        for (const auto &contact : *list) {
            out.list.push_back({contact.id.toStdString(), contact.nickname.toStdString(),
                contact.displayName ? std::optional(contact.displayName->toStdString())
                                    : std::nullopt,
                contact.canMessage,
                contact.avatarId ? std::optional(contact.avatarId->toStdString()) : std::nullopt});
        }
        return out;
    }

private:
    // Follows the list the home's holder has now; its loading and reloads count as changes.
    void followList()
    {
        auto list = m_container.exists(contacts::contactsProvider)
            ? m_container.read(contacts::contactsProvider)
            : nullptr;
        if (list == m_list)
            return;
        // The old list may live on with other owners and would still signal here. Disconnecting an
        // empty or already broken connection does nothing.
        disconnect(m_listConnection);
        m_list = std::move(list);
        if (m_list)
            m_listConnection = connect(m_list.get(), &contacts::ContactList::stateChanged, this,
                &GroupCallScreenContext::changed);
    }

    // Kept by reference, so the container must outlive this context.
    core::state::Container &m_container;
    std::vector<core::state::Subscription> m_watches;
    std::shared_ptr<contacts::ContactList> m_list;
    QMetaObject::Connection m_listConnection;
};

} // namespace

std::shared_ptr<calls::GroupCallScreenContext> groupCallScreenContext(
    core::state::Container &container)
{
    return std::make_shared<ContainerContext>(container);
}

} // namespace app
