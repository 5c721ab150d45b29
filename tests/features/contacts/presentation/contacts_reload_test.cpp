// The home's contact list is fetched again after every inbox check: meanwhile the last list stays
// on screen, unless the new load fails or belongs to another account.
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/application/requests_port.h"
#include "features/contacts/presentation/contacts_screen_model.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace contacts;

namespace {

StandInServer &server()
{
    return StandInServer::shared();
}

// The padded number keeps the ids readable in a failure: idOf(3) ends in 000000000003.
QString idOf(int n)
{
    return QStringLiteral("6d7e8f9a-1a2b-4c3d-9e4f-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// These contacts can all be messaged, so each has a consent id. The offset of 1000 keeps it apart
// from the user ids 1 to 4 used here.
QJsonObject entry(int n)
{
    return {{"id", idOf(n)}, {"nickname", QStringLiteral("contact%1").arg(n)},
        {"displayName", QJsonValue::Null}, {"canMessage", true}, {"consentId", idOf(1000 + n)}};
}

// A request side where nothing ever happens, so the model's lines and its loading state come from
// the contact list alone.
class NoRequests final : public RequestsPort
{
public:
    int incomingLoaded() const override { return 0; }
    bool incomingMore() const override { return false; }
    bool busy(const QString &) const override { return false; }
    bool blocked(const QString &) const override { return false; }
    bool incomingFrom(const QString &) const override { return false; }
    bool outgoingTo(const QString &) const override { return false; }
    QCoro::Task<void> refresh() override { co_return; }
    QCoro::Task<std::optional<QString>> block(QString, bool) override { co_return std::nullopt; }
};

// The ids in the order of the lines, so comparing them checks order and content at once.
QStringList lineIds(const ContactsScreenModel &model)
{
    QStringList ids;
    for (const auto &line : model.lines())
        ids.append(line.toMap().value("id").toString());
    return ids;
}

accounts::StoredAccount account(const char *nickname)
{
    return accounts::StoredAccount::pending(nickname, std::nullopt)
        .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
}

} // namespace

TEST(ContactsReload, TheLastListStaysWhileTheNextLoads)
{
    // Each row starts from contacts 1 and 2 on screen. A reload keeps them until its answer comes:
    // a good answer replaces them, a 500 clears them and shows an error. For another account they
    // have to vanish at once, before the answer.
    const struct
    {
        const char *why;
        // What the next load answers (status, contacts), and whether it is another account's.
        int status;
        QJsonArray next;
        bool otherAccount;
        QStringList whileLoading;
        QStringList after;
        bool failed;
    } cases[] = {
        {"a reload with a new contact", 200, QJsonArray {entry(1), entry(2), entry(3)}, false,
            {idOf(1), idOf(2)}, {idOf(1), idOf(2), idOf(3)}, false},
        {"a reload that fails", 500, {}, false, {idOf(1), idOf(2)}, {}, true},
        {"another account's list", 200, QJsonArray {entry(4)}, true, {}, {idOf(4)}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The rows share the server, so answers left over from the row before have to go.
        server().reset();
        const auto me = account("me");
        const auto other = account("other");
        for (const auto &a : {me, other}) {
            server().addAccount(QString::fromStdString(a.id),
                QString::fromUtf8(a.deviceSecret.text()),
                {{"nickname", QString::fromStdString(a.nickname)}});
        }
        core::state::Container container;
        auto active = std::make_shared<accounts::StoredAccount>(me);
        // A function and not a fixed value: after an invalidation it runs again and returns
        // whatever `active` points to by then.
        container.overrideWith(
            accounts::activeAccountProvider, [&active](core::state::Ref &) { return active; });
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 200,
            QJsonObject {{"ok", true}, {"contacts", QJsonArray {entry(1), entry(2)}}});
        NoRequests requests;
        // The model keeps a pointer to `requests`, which is declared first and so outlives it.
        ContactsScreenModel model(container, &requests);
        ASSERT_TRUE(spinUntil([&] { return !model.loading(); }));
        ASSERT_EQ(lineIds(model), (QStringList {idOf(1), idOf(2)}));

        // The trailing 4 scripts the same answer for up to four requests, so a load that asks more
        // than once still meets it.
        server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), c.status,
            c.status == 200 ? QJsonObject {{"ok", true}, {"contacts", c.next}}
                            : QJsonObject {{"ok", false}, {"error", "internal"}},
            4);
        if (c.otherAccount) {
            active = std::make_shared<accounts::StoredAccount>(other);
            // The contact list isn't invalidated here; it has to follow the account it was loaded
            // for.
            container.invalidate(accounts::activeAccountProvider);
        } else {
            container.invalidate(contactsProvider);
        }
        // The new list is loading now.
        ASSERT_TRUE(model.loading());
        // No event loop has run since the invalidation, so the answer can't have arrived and these
        // checks see the state in between.
        EXPECT_EQ(lineIds(model), c.whileLoading);
        // Waiting means loading with nothing to show. In the first two rows the old lines are
        // still there, so it is false although a load is running.
        EXPECT_EQ(model.waiting(), c.whileLoading.isEmpty());
        // Looking up a single contact follows the same rule as the lines: after an account switch
        // the old contact is no longer found.
        EXPECT_EQ(model.contact(idOf(1)).isEmpty(), c.whileLoading.isEmpty());
        // While a load runs no message view is shown, not even when the lines are gone; otherwise
        // an account switch would flash "no contacts".
        EXPECT_TRUE(model.empty().isEmpty());

        ASSERT_TRUE(spinUntil([&] { return !model.loading(); }));
        EXPECT_EQ(lineIds(model), c.after);
        EXPECT_FALSE(model.waiting());
        // The error text goes with the failing row, where the old lines are dropped as well.
        EXPECT_EQ(model.errorText().isEmpty(), !c.failed);
    }
}
