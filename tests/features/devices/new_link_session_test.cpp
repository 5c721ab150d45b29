// The new device's side of a link as the program runs it, against the stand-in server: this
// computer shows its code, a phone of the account claims and approves it, and the finish stores
// the account and opens its session; a code that is not a link's sends nothing.

#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "device_link_fixture.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/data/account_store.h"
#include "features/devices/presentation/new_link_session.h"
#include "features/history/data/history_api.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/application/pin_session_controller.h"
#include "features/pin/data/pin_native_client.h"

using namespace devices;
using namespace devices::test;

namespace {

const std::string kName = "Ноутбук";

class NewLinkSessionTest : public DeviceLinkTest
{
protected:
    void SetUp() override
    {
        DeviceLinkTest::SetUp();
        shareHistory();
        container.overrideWithValue(core::httpClientProvider, client());
        container.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, std::make_shared<core::MemoryKeyValueStore>());
        container.overrideWithValue<core::KeyValueStore>(
            pin::pinPreferencesProvider, std::make_shared<core::MemoryKeyValueStore>());
        container.overrideWithValue(
            pin::pinNativeClientProvider, std::make_shared<pin::PinNativeClient>(VESK_PIN_LIBRARY));
        container.overrideWithValue(core::session::pinOperationBarrierProvider,
            std::make_shared<core::session::PinOperationBarrier>());
    }

    // The phone, an existing device of another platform, claims the shown link with its own
    // key through the stand-in's route.
    void claim(const std::string &linkId, const DeviceLinkKeyPair &phone)
    {
        core::HttpRequest request;
        request.method = "POST";
        request.path = QString::fromStdString("/api/v1/links/" + linkId + "/claim");
        request.headers.set(
            "Authorization", QByteArray::fromStdString(account->deviceSecret.bearer()));
        request.body = QJsonDocument(
            QJsonObject {{"publicKey", QString::fromStdString(phone.publicKeyText())}})
                           .toJson(QJsonDocument::Compact);
        request.contentType = "application/json";
        ok(client()->send(request));
    }

    core::state::Container container;
};

QJsonObject bodyOf(const QJsonValue &entry)
{
    return entry.toObject().value("body").toObject();
}

TEST_F(NewLinkSessionTest, AShownCodeClaimedByAPhoneEndsWithTheAccountStoredAndItsSessionOpen)
{
    // The root view watches the active account as the program runs.
    const auto watch = container.listen<accounts::StoredAccount>(
        accounts::activeAccountProvider, [](std::shared_ptr<accounts::StoredAccount>) {});
    NewLinkPort port = newLinkPort(container);
    const NewLinkOpened opened = ok(port.start(kName, std::nullopt));
    const auto qr = DeviceLinkQr::parse(opened.qrText);
    EXPECT_EQ(qr.linkId, opened.status.id);
    EXPECT_EQ(qr.publicKey, opened.ownKey);
    EXPECT_FALSE(opened.existingKey);

    const auto phone = freshKeys();
    claim(opened.status.id, *phone);
    const auto joined = ok(port.poll(opened.status.id, opened.pollSecret));
    port.requireKeys(joined, opened.ownKey, std::nullopt);
    ASSERT_EQ(joined.existingPublicKey, phone->publicKeyText());
    // Both screens compute the same code: the new key first.
    EXPECT_EQ(port.safetyCode(joined.id, opened.ownKey, phone->publicKeyText()).toStdString(),
        crypto->safetyCode(joined.id, opened.ownKey, phone->publicKeyText()));

    const auto phoneSees
        = ok(service->poll(joined.id, LinkCredential::device(account->deviceSecret)));
    ok(service->approve(approval(phoneSees, phone, opened.ownKey, qr.secret)));
    const auto approved = ok(port.poll(joined.id, opened.pollSecret));
    port.requireKeys(approved, opened.ownKey, phone->publicKeyText());
    ASSERT_EQ(approved.state, "approved");

    // Going back from the protection dialog ends this finish; the retry completes the link again
    // with the same device secret and a new enrollment.
    const auto never = [] {};
    ChooseProtection goesBack = [](PinSetupPort) -> QCoro::Task<bool> { co_return false; };
    EXPECT_EQ(refusal(port.finish(approved, opened.pollSecret, kName, never, goesBack)),
        "Выберите защиту этого устройства, чтобы завершить подключение.");
    EXPECT_TRUE(port.hasIdentity());
    EXPECT_FALSE(container.read(pin::pinSessionProvider)->session());

    ChooseProtection withoutPin = [](PinSetupPort setup) -> QCoro::Task<bool> {
        const auto choose = setup.withoutPin;
        const bool kept = co_await choose();
        co_return kept;
    };
    ok(port.finish(approved, opened.pollSecret, kName, never, withoutPin));
    const auto completes = server().log("POST", "/api/v1/links/{linkId}/complete");
    ASSERT_EQ(completes.size(), 2);
    EXPECT_EQ(bodyOf(completes[0]).value("secretHash"), bodyOf(completes[1]).value("secretHash"));
    EXPECT_EQ(bodyOf(completes[1]).value("deviceName"), QString::fromStdString(kName));

    // The account of the payload with this device's own secret, its session open, and the
    // account state read again.
    const auto stored = ok(container.read(accounts::accountStoreProvider)->load());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, owner.id);
    EXPECT_TRUE(stored->isActive());
    EXPECT_FALSE(stored->deviceSecret == account->deviceSecret);
    const auto session = container.read(pin::pinSessionProvider)->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->accountId(), owner.id);
    EXPECT_TRUE(session->valid());
    EXPECT_TRUE(session->unprotected());
    EXPECT_TRUE(spinUntil([&] {
        const auto active = container.read(accounts::activeAccountProvider);
        return active && active->id == owner.id;
    }));

    // The finished link is not withdrawn when the screen goes.
    port.release();
    EXPECT_TRUE(server().log("DELETE", "/api/v1/links/{linkId}").isEmpty());
}

TEST_F(NewLinkSessionTest, AScannedTextThatIsNoLinksCodeSendsNothing)
{
    const struct
    {
        const char *why;
        std::string scanned;
        std::string refusal;
    } cases[] = {
        {"another code", "https://example.invalid/join", "Это не QR-код подключения Vesk."},
        {"an older link code", "vesk-link:v1:a:b:c", "Это не QR-код подключения Vesk."},
        // A format error, not a refusal: the screen shows its generic text.
        {"a link id that is no identifier",
            "vesk-link:v2:..%2F..%2Fusers:" + freshKeys()->publicKeyText() + ":"
                + crypto->linkSecret(),
            "(another failure)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        NewLinkPort port = newLinkPort(container);
        EXPECT_EQ(refusal(port.start(kName, c.scanned)), c.refusal);
        port.release();
    }
    EXPECT_TRUE(server().log("POST", "/api/v1/links/{linkId}/join").isEmpty());
    EXPECT_TRUE(server().log("POST", "/api/v1/links").isEmpty());
}

} // namespace
