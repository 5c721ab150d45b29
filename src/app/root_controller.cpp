/*
 * Turns the account state, PIN lock, settings and desktop colour scheme into the root view-model's
 * inputs, and builds the view-models that the QML pages ask for. A change in a watched source
 * leads to refresh(), which reads them all again and writes the result to m_rootModel. The page
 * methods take the page item as owner, gather what the model needs from the container and keep the
 * QML engine from claiming the object. Several models send page requests back through m_rootModel,
 * and a few members carry data from one page to the next.
 */
#include "root_controller.h"

#include "app_scope.h"
#include "chat_inbox_scope.h"
#include "chat_screen_links.h"
#include "core/config/device_name.h"
#include "core/config/licence_registry.h"
#include "core/desktop/desktop_color_scheme.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/notifications/push_registration.h"
#include "core/state/container.h"
#include "core/storage/storage_failure_diagnostics.h"
#include "emergency_settings_wiring.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/application/device_revocation_observer.h"
#include "features/accounts/application/diagnostic_device_observer.h"
#include "features/accounts/presentation/account_state_watch.h"
#include "features/accounts/presentation/logout_button_model.h"
#include "features/accounts/presentation/registration_screen_model.h"
#include "features/calls/group/screens/group_call_overlay_model.h"
#include "features/calls/group/screens/group_call_picker_model.h"
#include "features/calls/permissions/call_permissions_dialog_model.h"
#include "features/calls/permissions/call_permissions_notice_model.h"
#include "features/calls/permissions/call_permissions_prompt_model.h"
#include "features/calls/screens/call_audio_screen_model.h"
#include "features/calls/screens/call_lock_screen_guard_model.h"
#include "features/calls/screens/call_screen_model.h"
#include "features/calls/screens/call_video_screen_model.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/presentation/chat_screen_model.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/domain/contact_request.h"
#include "features/contact_requests/presentation/contact_requests_screen_model.h"
#include "features/contact_requests/presentation/controller_requests_port.h"
#include "features/contact_requests/presentation/send_request_dialog_model.h"
#include "features/contacts/presentation/contacts_screen_model.h"
#include "features/devices/presentation/devices_screen_links.h"
#include "features/devices/presentation/devices_screen_model.h"
#include "features/devices/presentation/existing_device_link_screen_model.h"
#include "features/devices/presentation/existing_link_session.h"
#include "features/devices/presentation/new_device_link_screen_model.h"
#include "features/devices/presentation/new_device_session_screen_model.h"
#include "features/devices/presentation/new_link_session.h"
#include "features/emergency/presentation/emergency_settings_screen_model.h"
#include "features/history/presentation/history_gate_model.h"
#include "features/photos/presentation/photo_cache_tile_model.h"
#include "features/photos/presentation/profile_screen_model.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/presentation/pin_gate_model.h"
#include "features/pin/presentation/pin_settings_model.h"
#include "features/pin/presentation/pin_settings_wiring.h"
#include "features/service_chat/application/service_chat_controller.h"
#include "features/service_chat/application/service_chat_providers.h"
#include "features/service_chat/presentation/service_chat_screen_model.h"
#include "features/settings/application/settings_providers.h"
#include "features/settings/presentation/licence_page_model.h"
#include "features/settings/presentation/settings_screen_model.h"
#include "features/users/presentation/user_search_screen_model.h"
#include "group_call_screens.h"
#include "home_feeds.h"
#include "pin_gate_host.h"

#include <QQmlEngine>

namespace app {

// Everything refresh() depends on, held together so that one null check tells whether the set-up
// is complete. Members are destroyed in reverse order, so the observers go before the settings,
// the colour scheme and the account watch.
struct RootController::Watches
{
    // The callbacks capture the owner as a raw pointer. That holds because the owner keeps this
    // object in m_watches, which is declared after m_rootModel and therefore destroyed before the
    // view-model that refresh() writes to.
    Watches(core::state::Container &container, RootController *owner)
        : account(container, owner, [owner] { owner->refresh(); })
        , settings(container.read(settings::settingsControllerProvider))
        , colorScheme(container.read(core::desktopColorSchemeProvider))
    {
        // The lock curtain and the PIN session decide the layers over the home.
        observers.push_back(container.listen<pin::PinSessionController>(
            pin::pinSessionProvider, [owner](auto) { owner->refresh(); }));
        observers.push_back(container.listen<pin::PinCurtainController>(
            pin::pinCurtainProvider, [owner](auto) { owner->refresh(); }));
        // The observers live as long as the root view, in this order. The locked-notice
        // monitor of the service chat joins them with its area.
        observers.push_back(container.listen<accounts::DiagnosticDeviceObserver>(
            accounts::diagnosticDeviceObserverProvider, [](auto) {}));
        // The callback is empty because nothing here reacts to the observer. Holding the
        // subscription is what matters: it keeps the observer running.
        observers.push_back(container.listen<core::PushRegistrationObserver>(
            core::pushRegistrationObserverProvider, [](auto) {}));
        // Every request of the shared client is watched for the answer that this device was
        // revoked.
        observers.push_back(container.listen<accounts::DeviceRevocationObserver>(
            accounts::deviceRevocationObserverProvider, [](auto) {}));
    }

    // Asked for its controller on each refresh instead of once, because the retry invalidates the
    // provider and the controller may be a different object afterwards. It can also be null.
    accounts::AccountStateWatch account;
    std::shared_ptr<settings::SettingsController> settings;
    // The desktop's light or dark appearance, for the "system" theme.
    std::shared_ptr<core::DesktopColorScheme> colorScheme;
    // Subscriptions are kept for their lifetime alone; nothing reads this list.
    std::vector<core::state::Subscription> observers;
};

namespace {

// Maps the account state to one of three outcomes: still loading, failed with a code, or loaded
// with the account's details and the lock state. The order of the checks matters, since the value
// is dereferenced without a test once loading and error are ruled out.
RootInputs inputsFrom(
    const accounts::AccountController::State &state, core::state::Container &container)
{
    RootInputs inputs;
    // While loading, the default inputs go out unchanged, the same ones refresh() uses when there
    // is no controller.
    if (state.isLoading())
        return inputs;
    // After a failure the account, curtain and session fields keep their defaults, so the view
    // gets just the failed state and its diagnostic code.
    if (state.hasError()) {
        inputs.load = RootInputs::AccountLoad::Failed;
        inputs.storageFailureCode
            = QString::fromStdString(core::StorageFailureDiagnostics::code(state.error()));
        return inputs;
    }
    const accounts::AccountState &value = *state.value();
    inputs.load = RootInputs::AccountLoad::Loaded;
    inputs.hasAccount = value.account.has_value();
    inputs.accountActive = value.account && value.account->isActive();
    // An empty id stands for no account. hasAccount and accountActive are separate, because an
    // account can exist without being active.
    inputs.accountId = value.account ? QString::fromStdString(value.account->id) : QString();
    inputs.busy = value.busy;
    inputs.logoutPending = value.logoutAccountId.has_value();
    inputs.curtain = container.read(pin::pinCurtainProvider)->shown();
    // Only a valid session counts: an expired one is as locked as none.
    const auto session = container.read(pin::pinSessionProvider)->session();
    // The session's account id is passed on without comparing it with accountId here. With no
    // session, or an expired one, it stays empty. A session left from account A while B is active
    // arrives as two different ids.
    if (session && session->valid())
        inputs.pinSessionAccountId = QString::fromStdString(session->accountId());
    return inputs;
}

} // namespace

// The order is fixed: the watches come first because the connections below use the objects they
// hold, and refresh() comes last because any refresh during the set-up returned without doing
// anything.
RootController::RootController(core::state::Container &container, QObject *parent)
    : QObject(parent)
    , m_container(container)
{
    // The pointer is assigned after the Watches constructor has returned, so a callback that fires
    // inside that constructor still finds m_watches null.
    m_watches = std::make_unique<Watches>(container, this);
    connect(m_watches->settings.get(), &settings::SettingsController::settingsChanged, this,
        &RootController::refresh);
    // The desktop switched between light and dark while the program runs.
    connect(m_watches->colorScheme.get(), &core::DesktopColorScheme::darkChanged, this,
        &RootController::refresh);
    connect(&m_rootModel, &RootViewModel::retryRequested, this, [this] {
        // The storage-error page's retry: the account state is read again from the keychain.
        m_container.invalidate(accounts::accountControllerProvider);
        // Invalidating drops the old state, and this read asks for the new one straight away. The
        // returned controller is not kept, as refresh() gets the current one from the account
        // watch.
        m_container.read(accounts::accountControllerProvider);
    });
    refresh();
}

// Defined here because Watches is complete in this place alone, and the unique_ptr needs the
// complete type to delete it.
RootController::~RootController() = default;

// Rebuilds all inputs from the current sources instead of applying a single change. It can
// therefore be called from any watch, in any order and more than once, with the same result for
// the same state.
void RootController::refresh()
{
    if (!m_watches) // a change reported while the watches are still being set up
        return;
    const auto controller = m_watches->account.controller();
    m_rootModel.setInputs(
        controller ? inputsFrom(controller->state(), m_container) : RootInputs {});
    const settings::AppSettings &chosen = m_watches->settings->settings();
    // The desktop's scheme counts just for the "system" choice. System on a dark desktop gives
    // true, Dark on a light desktop also gives true, and any other choice gives false even on a
    // dark desktop.
    const bool dark = chosen.theme == settings::ThemePreference::Dark
        || (chosen.theme == settings::ThemePreference::System && m_watches->colorScheme->dark());
    m_rootModel.setAppearance(dark, chosen.textScale);
}

namespace {

// The page owns its view-model; the engine must not collect it as its own.
template <typename Model> Model *ownedByPage(Model *model)
{
    // The engine may take over and garbage-collect an object that an invokable method returns
    // without a parent. Setting the ownership explicitly rules that out, so deletion is left to
    // the QObject parent, and a model made with a null owner would have nobody to delete it.
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
}

} // namespace

QObject *RootController::registrationModel(QObject *owner)
{
    auto *model = ownedByPage(new accounts::RegistrationScreenModel(m_container, owner));
    // Signal to signal: the page name goes through unchanged, so QML listens to the root model
    // instead of to each page's view-model.
    connect(model, &accounts::RegistrationScreenModel::pageRequested, &m_rootModel,
        &RootViewModel::pageRequested);
    return model;
}

QObject *RootController::logoutRecoveryModel(QObject *owner)
{
    // Continues a log-out already under way, which refresh() reports as logoutPending.
    // pinGateLogoutModel() uses the same class with both flags reversed.
    return ownedByPage(
        new accounts::LogoutButtonModel(m_container, /*resume=*/true, /*localOnly=*/false, owner));
}

namespace {

// The rows follow the active account's own session: a PIN set, or opened without one.
settings::SettingsScreenModel::PinRows pinRowsOf(core::state::Container &container)
{
    const auto account = container.read(accounts::activeAccountProvider);
    const auto session = container.read(pin::pinSessionProvider)->session();
    // The null checks stand first so that the later conditions can dereference. No account, no
    // session, another account's session and an expired session all give the default rows.
    if (!account || !session || session->accountId() != account->id || !session->valid())
        return {};
    // Without an envelope identity the session is of the four-digit scheme: a PIN is set when it
    // holds that PIN's proof.
    if (!session->identity())
        return {session->pinProof().has_value(), false};
    // The second member is true for a session with an envelope identity and false for a four-digit
    // one. The first tells whether the session is PIN-protected under its own scheme.
    return {pin::pinSettingsView(session, account->id).protectedSession, true};
}

// The settings' "Заблокировать приложение" row.
QCoro::Task<> lockNow(core::state::Container *container)
{
    // The container comes in as a pointer parameter, which is copied into the coroutine frame. It
    // stays usable after the signal handler that started the task has returned, but the container
    // itself must outlive the task.
    co_await pin::lockAccount(container);
}

} // namespace

QObject *RootController::licencePageModel(QObject *owner)
{
    return ownedByPage(new settings::LicencePageModel(core::LicenceRegistry::instance().entries(),
        settings::SettingsScreenModel::currentVersionText(), owner));
}

QObject *RootController::settingsModel(QObject *owner)
{
    auto *model = ownedByPage(new settings::SettingsScreenModel(m_container, owner));
    auto *container = &m_container;
    // One page name is a command, not a page: "lock" starts locking the account in a detached task
    // and opens nothing. The resulting session change reaches the view through the watches. Other
    // names are forwarded.
    connect(model, &settings::SettingsScreenModel::pageRequested, &m_rootModel,
        [this, container](const QString &page) {
            if (page == QStringLiteral("lock"))
                core::detach(lockNow(container));
            else
                emit m_rootModel.pageRequested(page);
        });
    // Sets the rows from the present session, so that they are right before any session change is
    // reported.
    model->setPinRows(pinRowsOf(m_container));
    // The callback holds the model as a raw pointer, so the subscription must not outlast it. The
    // shared_ptr lets the destroyed handler below own the subscription.
    auto subscription = std::make_shared<core::state::Subscription>(
        m_container.listen<pin::PinSessionController>(pin::pinSessionProvider,
            [model, container](std::shared_ptr<pin::PinSessionController>) {
                model->setPinRows(pinRowsOf(*container));
            }));
    // Once this method returns, the handler holds the last reference, so resetting it here ends
    // the subscription together with the model.
    connect(model, &QObject::destroyed, [subscription]() mutable { subscription.reset(); });
    return model;
}

namespace {

QCoro::Task<std::shared_ptr<contact_requests::ContactRequestsService>> requestService(
    core::state::Container *container)
{
    // The holder is a local of the coroutine and so stays alive while value() is awaited, even if
    // the container replaces its own copy meanwhile.
    const auto holder = container->read(contact_requests::contactRequestsServiceProvider);
    auto service = co_await holder->value();
    co_return service;
}

} // namespace

// The shared entry point for the pages that deal with requests. Callers must test the controller
// for null before using the links. The service is not fetched here: the second member is a
// function that starts fetching it when called.
contact_requests::RequestScreenLinks RootController::requestLinks() const
{
    // Without an active account there is no request controller: the home goes without requests.
    std::shared_ptr<contact_requests::ContactRequestsController> controller;
    // Reading the provider throws when it cannot build a controller. That is an expected state
    // here, so it becomes empty links and not an error.
    try {
        controller = m_container.read(contact_requests::contactRequestsControllerProvider);
    } catch (const std::exception &) {
        return {};
    }
    auto *container = &m_container;
    return {controller, [container] { return requestService(container); }};
}

void RootController::setRequestsOnTop(bool onTop, bool returning)
{
    const auto inbox = m_container.read(chats::chatInboxProvider);
    // The flag is set on each call, before any check starts, so the inbox already knows whether
    // the requests screen is on top.
    inbox->requestsOpen = onTop;
    // A check runs just when the screen is uncovered again, to catch up on what changed while it
    // was covered. A first opening (onTop true, returning false) and leaving the top change
    // nothing but the flag. The task is detached, so the caller does not wait for it.
    if (onTop && returning && inbox->started())
        core::detach(inbox->check());
}

QObject *RootController::serviceChatModel(QObject *owner)
{
    const auto controller = m_container.read(service_chat::serviceChatControllerProvider);
    return ownedByPage(new service_chat::ServiceChatScreenModel(*controller, owner));
}

QObject *RootController::chatInboxScope(QObject *owner)
{
    return ownedByPage(new ChatInboxScope(m_container, desktopInboxScopeHost(m_container), owner));
}

bool RootController::requestsAvailable() const
{
    // Builds the links anew on each call, so the answer follows the current account and is not
    // cached.
    return requestLinks().controller != nullptr;
}

// Without a request controller the port stays null and the page is still made, unlike
// requestsModel() and sendRequestModel(), which return null.
QObject *RootController::contactsModel(QObject *owner)
{
    const auto links = requestLinks();
    contacts::RequestsPort *port = nullptr;
    if (links.controller)
        port = new contact_requests::ControllerRequestsPort(links.controller);
    // The port has to exist before the model, whose constructor takes it, so it is parented to the
    // model afterwards. As a child it is deleted after the model's own destructor has run, and so
    // can still be used there.
    auto *model = ownedByPage(new contacts::ContactsScreenModel(m_container, port, owner));
    if (port)
        port->setParent(model);
    feedHome(*model, m_container);
    return model;
}

QObject *RootController::userSearchModel(QObject *owner)
{
    const auto links = requestLinks();
    contacts::RequestsPort *port = nullptr;
    if (links.controller)
        port = new contact_requests::ControllerRequestsPort(links.controller);
    // Same handling of the port as in contactsModel(), but without the home's feeds.
    auto *model = ownedByPage(new users::UserSearchScreenModel(m_container, port, owner));
    if (port)
        port->setParent(model);
    return model;
}

QObject *RootController::requestsModel(QObject *owner, const QString &requestId)
{
    const auto links = requestLinks();
    // QML gets null here when there is no request controller; requestsAvailable() lets it ask
    // beforehand.
    if (!links.controller)
        return nullptr;
    // An empty id from QML becomes nullopt, so the screen can tell "no request chosen" from a
    // request with an id.
    return ownedByPage(new contact_requests::ContactRequestsScreenModel(
        links, requestId.isEmpty() ? std::nullopt : std::optional(requestId.toStdString()), owner));
}

QObject *RootController::sendRequestModel(QObject *owner, const QVariantMap &peer)
{
    const auto links = requestLinks();
    if (!links.controller)
        return nullptr;
    // A missing key and an empty string both end as nullopt: the map gives an invalid QVariant for
    // a missing key, and that converts to an empty string. For {id: "7", nickname: "ann",
    // displayName: ""} both displayName and avatarId are nullopt.
    const auto optional = [&](const char *key) -> std::optional<std::string> {
        const QString value = peer.value(QString::fromLatin1(key)).toString();
        return value.isEmpty() ? std::nullopt : std::optional(value.toStdString());
    };
    // The id and the nickname are taken as they are, so a missing one arrives as an empty string
    // and is not rejected here.
    contact_requests::RequestPeer target {peer.value(QStringLiteral("id")).toString().toStdString(),
        peer.value(QStringLiteral("nickname")).toString().toStdString(), optional("displayName"),
        optional("avatarId")};
    return ownedByPage(new contact_requests::SendRequestDialogModel(links, target, owner));
}

QObject *RootController::profileModel(QObject *owner)
{
    return ownedByPage(new photos::ProfileScreenModel(m_container, owner));
}

QObject *RootController::photoCacheTileModel(QObject *owner)
{
    return ownedByPage(new photos::PhotoCacheTileModel(m_container, owner));
}

QObject *RootController::callPermissionsNoticeModel(QObject *owner, bool inSettings)
{
    return ownedByPage(new calls::CallPermissionsNoticeModel(m_container, inSettings, owner));
}

QObject *RootController::callPermissionsDialogModel(QObject *owner)
{
    return ownedByPage(new calls::CallPermissionsDialogModel(m_container, owner));
}

QObject *RootController::callScreenModel(QObject *owner)
{
    return ownedByPage(
        new calls::CallScreenModel(calls::controllerCallScreenPort(m_container), {}, owner));
}

QObject *RootController::callAudioModel(QObject *owner)
{
    return ownedByPage(
        new calls::CallAudioScreenModel(calls::controllerCallScreenPort(m_container), owner));
}

QObject *RootController::callVideoModel(QObject *owner)
{
    return ownedByPage(
        new calls::CallVideoScreenModel(calls::controllerCallScreenPort(m_container), owner));
}

QObject *RootController::callLockScreenGuardModel(QObject *owner)
{
    return ownedByPage(calls::CallLockScreenGuardModel::create(m_container, owner));
}

QObject *RootController::groupCallOverlayModel(QObject *owner)
{
    // The overlay, the invite panel and the picker are built from the same two inputs, a port that
    // follows the group call and a screen context, each requested anew for its model.
    return ownedByPage(new calls::GroupCallOverlayModel(
        calls::followGroupCallScreenPort(m_container), groupCallScreenContext(m_container), owner));
}

QObject *RootController::groupCallInviteModel(QObject *owner)
{
    return ownedByPage(new calls::GroupCallInviteModel(
        calls::followGroupCallScreenPort(m_container), groupCallScreenContext(m_container), owner));
}

QObject *RootController::groupCallPickerModel(QObject *owner)
{
    return ownedByPage(new calls::GroupCallPickerModel(
        calls::followGroupCallScreenPort(m_container), groupCallScreenContext(m_container), owner));
}

QObject *RootController::callPermissionsPromptModel(QObject *owner)
{
    return ownedByPage(new calls::CallPermissionsPromptModel(m_container, owner));
}

QObject *RootController::historyGateModel(QObject *owner)
{
    auto *model = ownedByPage(new history::HistoryGateModel(m_container, owner));
    connect(model, &history::HistoryGateModel::devicesRequested, &m_rootModel, [this, model] {
        // Remembered before the signal goes out, because the devices page may be created and even
        // closed while the signal is handled. The QPointer turns null by itself if the gate is
        // destroyed first.
        m_gateAwaitingDevices = model;
        emit m_rootModel.pageRequested(QStringLiteral("devices"));
    });
    return model;
}

QObject *RootController::devicesModel(QObject *owner)
{
    auto *model = ownedByPage(
        new devices::DevicesScreenModel(devices::devicesScreenPort(m_container), owner));
    // The page goes with its view-model: a gate that sent the user there looks again.
    connect(model, &QObject::destroyed, this, [this] {
        // The cast gives null when the devices page was opened from elsewhere or the gate is
        // already gone, and then nobody is told.
        if (auto *gate = qobject_cast<history::HistoryGateModel *>(m_gateAwaitingDevices.data()))
            gate->devicesClosed();
        // Cleared after use, so that a later devices page opened from another place does not
        // notify this gate again.
        m_gateAwaitingDevices.clear();
    });
    return model;
}

QObject *RootController::existingDeviceLinkModel(QObject *owner)
{
    return ownedByPage(
        new devices::ExistingDeviceLinkScreenModel(devices::existingLinkPort(m_container), owner));
}

QObject *RootController::newDeviceLinkModel(QObject *owner)
{
    auto *model = ownedByPage(
        new devices::NewDeviceLinkScreenModel([] { return core::DeviceName::load(); }, owner));
    connect(model, &devices::NewDeviceLinkScreenModel::sessionRequested, this,
        [this](const QString &name, const QString &scanned) {
            // Both values must be stored before the page request is emitted, because
            // newDeviceSessionModel() takes them when the session page is created, possibly during
            // the emit itself.
            m_linkName = name;
            m_linkScanned = scanned;
            emit m_rootModel.pageRequested(QStringLiteral("newDeviceSession"));
        });
    return model;
}

QObject *RootController::newDeviceSessionModel(QObject *owner)
{
    // std::exchange hands the stored name and code over and empties the members, so they serve one
    // session. If the first page stored "Laptop", the next call passes "Laptop" and a call after
    // that passes an empty name.
    auto *model
        = ownedByPage(new devices::NewDeviceSessionScreenModel(devices::newLinkPort(m_container),
            std::exchange(m_linkName, {}), std::exchange(m_linkScanned, {}), owner));
    // Quitting withdraws an unfinished link while the shared client can still send; minimising
    // the window changes nothing.
    beforeClosing(model, [model] { model->close(); });
    return model;
}

QObject *RootController::pinGateModel(QObject *owner)
{
    // The host is parented to the owner and QML never sees it. It has to live as long as the page,
    // because it does the wiring between the gate and the PIN lock; the model alone would be cut
    // off from both.
    auto *host = new PinGateHost(m_container, owner);
    return ownedByPage(host->model());
}

QObject *RootController::pinGateLogoutModel(QObject *owner)
{
    return ownedByPage(
        new accounts::LogoutButtonModel(m_container, /*resume=*/false, /*localOnly=*/true, owner));
}

QObject *RootController::pinSettingsModel(QObject *owner)
{
    const auto account = m_container.read(accounts::activeAccountProvider);
    // Without an active account the model is made for an empty account id, so the page gets an
    // object and not null.
    auto model = pin::makePinSettingsModel(m_container, account ? account->id : std::string());
    // The parent is set before release() gives up the smart pointer, so there is no moment at
    // which the model has no owner.
    model->setParent(owner);
    return ownedByPage(model.release());
}

QObject *RootController::emergencySettingsModel(QObject *owner)
{
    return ownedByPage(makeEmergencySettingsModel(m_container, owner));
}

QObject *RootController::chatScreenModel(QObject *owner, const QVariantMap &peer)
{
    return ownedByPage(makeChatScreenModel(m_container, peer, owner));
}

} // namespace app
