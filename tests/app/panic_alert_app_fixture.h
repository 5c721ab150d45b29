// An account whose panic PIN sends real alerts, and the contacts who receive them: three
// programs, each in a state container of its own over the stand-in server and wired as the
// program wires itself, with the alert area's own material builder. Only the outside world is
// replaced: the server, each keychain, each host's channels and the owner's diagnostics, whose
// reports are kept here.
#pragma once

#include "account_side_fixture.h"
#include "api/operations/contacts_api.h"
#include "core/notifications/app_notifications.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/chat_storage_directory.h"
#include "features/emergency/application/emergency_providers.h"
#include "pin_gate_app_fixture.h"

#include <QJsonDocument>
#include <QTemporaryDir>

namespace panic_alert_testing {

using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

// The placeholder stays unfilled, so the string names the route for every attempt and not the
// address of a single one.
inline const QString kPreparePath
    = QStringLiteral("/api/v2/emergency/attempts/{attemptId}/prepare");

// The private directory the host names for the chats.
inline void handleChatDirectory(testing_support::HostDouble &host, const QString &path)
{
    // The path is captured by value, since the handler stays with the host long after this call
    // returns. Any method other than chatDirectory is answered as not implemented, so an
    // unexpected call gets a definite reply and does not hang.
    host.handle(QString::fromLatin1(core::kPrivateStorageChannelName),
        [path](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
            reply(method == QStringLiteral("chatDirectory") ? core::ChannelReply::success(path)
                                                            : core::ChannelReply::notImplemented());
        });
}

// A contact of the owner on a device without PIN: its own keychain, host, chats and window.
struct Recipient
{
    explicit Recipient(accounts::StoredAccount a)
        : account(std::move(a))
    { }

    accounts::StoredAccount account;
    // Shared by the account store that writes the account before the start and by the container
    // that reads it, which is how the program finds itself signed in.
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    testing_support::HostDouble host;
    QTemporaryDir directory;
    std::unique_ptr<core::state::Container> container = std::make_unique<core::state::Container>();
    // What reached the host's notifications.
    std::vector<QVariantMap> shown;
    // Declared last, so it is destroyed first, while the container, directory and host it runs on
    // still exist.
    std::unique_ptr<ProgramRun> run;

    QString id() const { return QString::fromStdString(account.id); }
    // One matching request is enough, and other notifications are passed over. A request without a
    // payload yields an empty string and does not match.
    bool notifiedOfAlert() const
    {
        return std::any_of(shown.begin(), shown.end(), [](const QVariantMap &request) {
            return request.value("payload").toString() == QStringLiteral("emergency");
        });
    }
};

// The helpers build on one another. setOwnerPin must come before saveRecipients and setPanicPin,
// which type that PIN, and addRecipient before saveRecipients, which picks from the owner's
// contacts. Each of these page helpers ends on the contacts screen, where the next one starts. An
// ASSERT inside a helper leaves only that helper, so a test that must stop there has to check for
// a fatal failure itself.
class PanicAlertAppTest : public pin_gate_testing::PinGateAppTest
{
protected:
    void SetUp() override
    {
        // Cleared ahead of the base set-up, so that everything built there already finds it false.
        standInAlertMaterial = false;
        PinGateAppTest::SetUp();
        // The owner registers as a new account does; nothing has asked the server anything yet.
        server().reset();
        // Registration follows the reset, so the owner's account is entered on the server in its
        // fresh state.
        registerOnServer(*stored);
        handleChatDirectory(host, chats.path());
        container().overrideWithValue(core::clientDiagnosticsProvider, recordingDiagnostics());
        // Created last: the chat directory and the diagnostics must be in place before the program
        // starts reading its providers.
        owner = std::make_unique<ProgramRun>(container());
    }

    void TearDown() override
    {
        // The windows go before the containers they show, and the background work on the
        // keychains ends while its containers still exist: nothing of one test runs in the next.
        for (auto &r : recipients)
            r->run.reset();
        owner.reset();
        // The account id is needed because the barrier counts running work per account; each
        // recipient is quieted below with its own id.
        quiesce(container(), stored->id);
        for (auto &r : recipients)
            quiesce(*r->container, r->account.id);
        recipients.clear();
        PinGateAppTest::TearDown();
    }

    // Locks the PIN session and then waits for the account's background work to stay idle, not
    // merely to be idle once, since one operation may be followed by another after a short gap.
    static void quiesce(core::state::Container &c, const std::string &accountId)
    {
        c.read(pin::pinSessionProvider)->lock();
        const auto barrier = c.read(core::session::pinOperationBarrierProvider);
        int idleTurns = 0;
        spinUntil(
            [&] {
                // Ten idle turns in a row are required, each about 20 ms, so roughly 200 ms of
                // quiet. If nine turns were idle and the next finds an operation running, the
                // count falls back to 0 and the wait begins again.
                idleTurns = barrier->runningCount(accountId) == 0 ? idleTurns + 1 : 0;
                // The wait runs the event loop, without which the pending work could not move on
                // and finish.
                QTest::qWait(20);
                return idleTurns >= 10;
            },
            std::chrono::milliseconds(10000));
    }

    // Made at the first request and not with the fixture, so the origin and the TLS settings are
    // read once a test is under way. All direct calls of the fixture then share this client; the
    // programs under test do not get it from here.
    std::shared_ptr<core::HttpClient> client()
    {
        if (!m_client)
            m_client = core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        return m_client;
    }

    // Sends the id and device secret the account already holds locally, so the program and auth()
    // can later identify themselves with the same values. Transport success is not enough: the
    // answer must carry a record, and that record must say ok.
    void registerOnServer(const accounts::StoredAccount &account)
    {
        api::AccountsApi accounts(client(), api::standardSerializers());
        const auto answer
            = settle(accounts.registerUser(api::make<api::RegisterUserRequest>([&](auto &b) {
                  b.set(&api::RegisterUserRequest::accountId, account.id)
                      .set(&api::RegisterUserRequest::nickname, account.nickname)
                      .set(&api::RegisterUserRequest::deviceSecret,
                          std::string(account.deviceSecret.text()))
                      .set(&api::RegisterUserRequest::deviceName, std::string("Linux"))
                      .set(&api::RegisterUserRequest::platform, std::string("linux"));
              })));
        ASSERT_TRUE(answer.succeeded() && answer.value->record && answer.value->record->ok)
            << account.nickname;
    }

    // Builds the credentials for a direct call from the account itself, so the fixture can act as
    // the owner or as any contact.
    static api::CallOptions auth(const accounts::StoredAccount &account)
    {
        return api::test::TestAccount {
            account.id, account.nickname, std::string(account.deviceSecret.text())}
            .auth();
    }

    // The owner asks, the contact accepts.
    void befriend(const accounts::StoredAccount &contact)
    {
        api::ContactsApi contacts(client(), api::standardSerializers());
        // The caller chooses the id, and the same one is used for accepting; it ties the two calls
        // together although different accounts sign them.
        const auto requestId = api::test::newUuid();
        const auto sent = settle(
            contacts.sendContactRequest(requestId, {contact.id, std::nullopt}, auth(*stored)));
        ASSERT_TRUE(sent.succeeded());
        // Signed by the contact, not the owner. The answer must contain a consent id, so the
        // friendship is known to be complete before any program relies on it.
        const auto accepted = settle(contacts.acceptContactRequest(requestId, auth(contact)));
        ASSERT_TRUE(accepted.succeeded() && accepted.value->record
            && accepted.value->record->request && accepted.value->record->request->consentId);
    }

    // A new contact of the owner, started and opened without PIN.
    Recipient &addRecipient(const std::string &nickname)
    {
        auto r
            = std::make_unique<Recipient>(accounts::StoredAccount::pending(nickname, std::nullopt)
                                              .activate(core::UtcTime::now()));
        registerOnServer(r->account);
        befriend(r->account);
        // Both arguments are the same keychain, the one given to the container below.
        accounts::SecureAccountStore store(r->keychain, r->keychain);
        EXPECT_TRUE(settle(store.save(r->account)).succeeded());

        core::state::Container &c = *r->container;
        c.overrideWithValue<core::KeyValueStore>(core::secureKeyValueStoreProvider, r->keychain);
        c.overrideWithValue(core::hostMessengerProvider, r->host.appEnd());
        c.overrideWithValue(core::clientDiagnosticsProvider, quietDiagnostics());
        // Reports success without opening anything, so no browser starts during a test.
        c.overrideWithValue(core::urlOpenerProvider,
            std::make_shared<core::UrlOpener>([](const QUrl &) { return true; }));
        handleChatDirectory(r->host, r->directory.path());
        // The bare pointer stays valid when the unique_ptr is moved into the list at the end,
        // because only the pointer moves and not the object.
        Recipient *held = r.get();
        r->host.handle(QStringLiteral("vesk/local_notifications"),
            [held](
                const QString &method, const QVariant &argument, core::ChannelReplyCallback reply) {
                if (method == QStringLiteral("show"))
                    held->shown.push_back(argument.toMap());
                // A question about the launch payload expects a string, while the other methods
                // are content with true; hence the two kinds of reply.
                reply(method == QStringLiteral("launchPayload")
                        ? core::ChannelReply::success(QString())
                        : core::ChannelReply::success(true));
            });
        // The process has one notification service; each program here gets its own over its host.
        c.overrideWithValue(core::appNotificationsProvider,
            std::make_shared<core::AppNotifications>(r->host.appEnd()));
        // Wiring comes after the overrides, so that it meets the replaced providers, and the
        // notifications are initialized only once their host can answer.
        pin_gate_testing::wireProgram(c, [] { return core::UtcTime::now(); });
        settle(c.read(core::appNotificationsProvider)->initialize());

        r->run = std::make_unique<ProgramRun>(c);
        // A program without a PIN first offers to set one. Skipping that page is what makes this a
        // device without PIN, and the contacts screen then shows that start-up is complete.
        EXPECT_TRUE(spinUntil([&] { return r->run->title() == "Установите основной PIN"; },
            std::chrono::milliseconds(20000)));
        r->run->click("pinGateSkip");
        EXPECT_TRUE(spinUntil(
            [&] { return r->run->shown("contactsScreen"); }, std::chrono::milliseconds(30000)));
        recipients.push_back(std::move(r));
        // The reference survives later additions: growing the vector moves the unique_ptrs, not
        // the recipients.
        return *recipients.back();
    }

    // The owner's first start: the PIN is set and the home shows.
    void setOwnerPin()
    {
        ASSERT_TRUE(spinUntil([&] { return owner->title() == "Установите основной PIN"; },
            std::chrono::milliseconds(20000)));
        // Both fields get the same PIN, since the page asks for it twice.
        owner->scene.type(owner->scene.item("pinGateNewPinInput"), QString::fromLatin1(kPin));
        owner->scene.type(owner->scene.item("pinGateRepeatPinInput"), QString::fromLatin1(kPin));
        owner->click("pinGateSave");
        ASSERT_TRUE(spinUntil(
            [&] { return owner->shown("contactsScreen"); }, std::chrono::milliseconds(30000)));
    }

    // Returns null unless the settings screen is visible. The model comes as a plain QObject, so
    // the callers use its properties and methods by name.
    QObject *settingsModel()
    {
        auto *screen = owner->visible("emergencySettingsScreen");
        return screen ? screen->property("screenModel").value<QObject *>() : nullptr;
    }

    // Until every contact can be chosen in the picker, opened once: the screen learns of keys
    // confirmed meanwhile by itself.
    bool waitUntilChoosable(QObject *model, const std::vector<Recipient *> &wanted)
    {
        // The picker stays open during the whole wait and is closed even after a timeout, so the
        // caller can open it afresh for each choice. An empty list of wanted contacts succeeds at
        // once.
        QMetaObject::invokeMethod(model, "openPicker");
        const bool all = spinUntil(
            [&] {
                // Lets the list lay out its rows before they are looked up by name.
                owner->scene.settleLayout();
                return std::all_of(wanted.begin(), wanted.end(), [&](Recipient *r) {
                    auto *item = owner->visible(("pick-recipient-" + r->account.id).c_str());
                    // A row that exists but is disabled does not count: that contact cannot be
                    // chosen yet.
                    return item && item->isEnabled();
                });
            },
            std::chrono::milliseconds(30000));
        QMetaObject::invokeMethod(model, "closePicker");
        return all;
    }

    // The owner opens the alert recipients with the PIN, adds each contact with an instruction
    // and saves.
    // `shots` names the screenshots of the chosen and the saved list; none without it.
    void saveRecipients(
        const std::vector<std::pair<Recipient *, QString>> &choices, const QString &shots = {})
    {
        // Asks for the page through the root model's signal and not through clicks in a menu.
        emit owner->controller.rootModel()->pageRequested(QStringLiteral("emergencySettings"));
        ASSERT_TRUE(spinUntil([&] { return owner->shown("emergencyPinField"); }));
        // The field is already present while the page is still sliding in. Typing and clicking
        // wait until the navigator is no longer busy, so that they hit items at rest.
        ASSERT_TRUE(
            spinUntil([&] { return !owner->visible("navigator")->property("busy").toBool(); }));
        fill(*owner, "emergencyPinField", QString::fromLatin1(kPin));
        owner->click("emergencyOpen");
        QObject *model = settingsModel();
        ASSERT_TRUE(model);
        // Checking the PIN goes on after the click, so the model is watched until it reports
        // itself opened. On failure its own error text is printed.
        ASSERT_TRUE(spinUntil(
            [&] { return model->property("opened").toBool(); }, std::chrono::milliseconds(30000)))
            << model->property("errorText").toString().toStdString();
        std::vector<Recipient *> wanted;
        for (const auto &choice : choices)
            wanted.push_back(choice.first);
        ASSERT_TRUE(waitUntilChoosable(model, wanted)) << "keys never confirmed";
        for (const auto &[r, instruction] : choices) {
            // Choosing a contact closes the picker, so it is opened again for every entry, and the
            // wait below confirms the closing before the chosen list is read.
            QMetaObject::invokeMethod(model, "openPicker");
            owner->click(("pick-recipient-" + r->account.id).c_str());
            ASSERT_TRUE(spinUntil([&] { return !model->property("pickerOpen").toBool(); }));
            const auto readiness = owner->visible(("recipientReadiness-" + r->account.id).c_str());
            ASSERT_TRUE(readiness);
            // Being selectable and being reported as ready are separate facts on this screen, so
            // the text beside the chosen contact is checked too.
            EXPECT_EQ(
                readiness->property("text").toString(), QStringLiteral("Готов получать тревоги"));
            const std::string field = "instruction-" + r->account.id;
            // Each chosen contact has its own instruction field, named by account id, so the texts
            // cannot be mixed up between recipients.
            ASSERT_TRUE(spinUntil([&] { return owner->shown(field.c_str()); }));
            fill(*owner, field.c_str(), instruction);
        }
        if (!shots.isEmpty())
            owner->scene.screenshot(shots + "_chosen");
        owner->click("emergencySave");
        // The second PIN request is optional: if it does not appear within two seconds, the save
        // is taken to go on without it, and the notice below decides the outcome.
        if (spinUntil([&] { return model->property("confirming").toBool(); },
                std::chrono::milliseconds(2000))) {
            fill(*owner, "confirmEmergencyPinField", QString::fromLatin1(kPin));
            owner->click("confirmEmergencyPinConfirm");
        }
        ASSERT_TRUE(spinUntil(
            [&] {
                return model->property("noticeText").toString()
                    == QStringLiteral("Настройки сохранены.");
            },
            std::chrono::milliseconds(30000)))
            << model->property("errorText").toString().toStdString();
        if (!shots.isEmpty())
            owner->scene.screenshot(shots + "_saved");
        // Returning to the contacts screen leaves the owner where the next helper expects to
        // begin.
        owner->click("emergencySettingsBack");
        ASSERT_TRUE(spinUntil([&] { return owner->shown("contactsScreen"); }));
    }

    // The panic PIN through its settings page, confirmed with the normal PIN.
    void setPanicPin()
    {
        emit owner->controller.rootModel()->pageRequested(QStringLiteral("panicPin"));
        // The page is waited for first and the end of its transition second, as in saveRecipients.
        ASSERT_TRUE(spinUntil([&] { return owner->shown("panicConfigure"); }));
        ASSERT_TRUE(
            spinUntil([&] { return !owner->visible("navigator")->property("busy").toBool(); }));
        owner->click("panicConfigure");
        ASSERT_TRUE(spinUntil([&] { return owner->shown("pinDialogPanic"); }));
        // The normal PIN authorizes the change; the panic PIN is typed twice in the two fields
        // below.
        fill(*owner, "pinDialogCurrentInput", QString::fromLatin1(kPin));
        fill(*owner, "pinDialogPanicInput", QString::fromLatin1(kPanicPin));
        fill(*owner, "pinDialogPanicRepeatInput", QString::fromLatin1(kPanicPin));
        owner->click("pinDialogSave");
        // This extra question is answered only if it is on screen right after saving. Either way,
        // the disappearance of the dialog is what marks the end of the change.
        if (owner->shown("pinConfirmAccept"))
            owner->click("pinConfirmAccept");
        ASSERT_TRUE(spinUntil(
            [&] { return !owner->shown("pinDialogSave"); }, std::chrono::milliseconds(30000)));
        owner->click("panicPinBack");
        // Going back is a transition too, so the navigator must come to rest before the contacts
        // screen is looked for.
        ASSERT_TRUE(
            spinUntil([&] { return !owner->visible("navigator")->property("busy").toBool(); }));
        ASSERT_TRUE(spinUntil([&] { return owner->shown("contactsScreen"); }));
    }

    void lock()
    {
        // Emits the desktop session's own lock signal, so the program locks by the path a session
        // lock takes. The title shows that the PIN page has replaced the home.
        emit core::DesktopSession::instance().lockRequested();
        ASSERT_TRUE(spinUntil([&] { return owner->title() == "Введите PIN"; }));
    }

    // The owner's window once the home has settled with its avatar.
    QImage unlockedHome(const char *pin)
    {
        if (!unlockWith(*owner, pin)) {
            ADD_FAILURE() << "no home after the unlock: "
                          << owner->host()->model()->errorText().toStdString();
            return {};
        }
        // The avatar is waited for so that a picture taken slightly too early does not differ from
        // another only by its absence.
        EXPECT_TRUE(spinUntil([&] { return owner->shown("profileAvatar"); }));
        owner->scene.settleLayout();
        return owner->scene.window().grabWindow();
    }

    // Diagnostics whose reports are kept here instead of being sent.
    std::shared_ptr<core::ClientDiagnostics> recordingDiagnostics()
    {
        core::ClientDiagnosticsOptions options;
        // The state file lies in a directory of this fixture, and each test has a fresh fixture,
        // so nothing remembered in one test affects the next.
        options.statePath = m_diagnosticsDir.filePath(QStringLiteral("client_diagnostics_v1.json"));
        options.metadata = [] {
            return core::DiagnosticMetadata {
                QStringLiteral("0.1.0"), QStringLiteral("1"), QStringLiteral("linux")};
        };
        // Stores the report and answers true, as a sender that succeeded would. The lambda holds
        // the fixture's pointer, so the fixture must outlive the diagnostics' use of it.
        const auto keep = [this](nlohmann::ordered_json body) -> QCoro::Task<bool> {
            reports.push_back(body);
            co_return true;
        };
        options.senders.anonymous = keep;
        // The second argument is dropped and the body goes to the same list, so reports of both
        // kinds stand in the order of their arrival.
        options.senders.device
            = [keep](nlohmann::ordered_json body, std::string) { return keep(std::move(body)); };
        // Binding succeeds but is not recorded, so it adds no entry to the reports a test
        // examines.
        options.senders.bind
            = [](nlohmann::ordered_json, std::string) -> QCoro::Task<bool> { co_return true; };
        options.clock = [] { return std::chrono::steady_clock::now(); };
        options.codeOf = core::defaultFailureCode;
        return std::make_shared<core::ClientDiagnostics>(std::move(options));
    }

    // Gives one entry per report in the same order. A report without a code yields an empty string
    // and is not skipped, so positions match those in the list of reports.
    std::vector<std::string> reportedCodes() const
    {
        std::vector<std::string> codes;
        for (const auto &body : reports)
            codes.push_back(body.value("code", std::string()));
        return codes;
    }

    // The two PINs must differ, as the program has only the typed digits to tell a normal unlock
    // from a panic one.
    static inline const char *const kPin = "246810";
    static inline const char *const kPanicPin = "975310";

    std::unique_ptr<ProgramRun> owner;
    std::vector<std::unique_ptr<Recipient>> recipients;
    std::vector<nlohmann::ordered_json> reports;
    // The owner's chat directory; each recipient has one of its own, so the programs never share
    // chat files.
    QTemporaryDir chats;

private:
    std::shared_ptr<core::HttpClient> m_client;
    QTemporaryDir m_diagnosticsDir;
};

} // namespace panic_alert_testing
