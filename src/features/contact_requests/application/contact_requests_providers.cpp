/*
 * Connects the request feature to the state container. The service holder builds once and lets
 * callers wait on one shared result; the controller and the key publisher look the holder up at
 * each call, so they meet a rebuilt service without being rebuilt themselves. The free coroutines
 * take their arguments by value, which keeps these alive across suspensions whatever happens to
 * the lambda that started them.
 */
#include "features/contact_requests/application/contact_requests_providers.h"

#include "core/state/container.h"
#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_key_publisher.h"
#include "features/contact_requests/application/request_key_sharing.h"
#include "features/contact_requests/application/shared_request_greeting_sync.h"
#include "features/contact_requests/application/shared_run.h"
#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"
#include "features/contact_requests/data/chat_request_vault.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contacts/application/contact_actions.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/domain/contact.h"

namespace contact_requests {

namespace {

using ServicePtr = std::shared_ptr<ContactRequestsService>;

QCoro::Task<RequestsChatEngine> noChatEngine()
{
    throw contacts::ContactFailure("Сначала завершите регистрацию.");
    // Unreachable, but it makes this function a coroutine, so the failure reaches whoever awaits
    // the task instead of being thrown at the call.
    co_return RequestsChatEngine {};
}

// If the chat engine does not open, the build ends before anything is created and the failure
// becomes the holder's stored error.
QCoro::Task<ServicePtr> buildService(RequestsChatEngineSource chat,
    std::shared_ptr<ContactRequestsGateway> gateway, std::shared_ptr<RequestKeySharing> sharing)
{
    const RequestsChatEngine engine = co_await chat();
    const std::string accountId = engine.accountId;
    auto store
        = std::make_shared<RequestGreetingStore>(std::make_shared<ChatRequestVault>(engine.vault),
            accountId, SodiumRequestGreetingCrypto::create());
    auto sync = std::make_shared<SharedRequestGreetingSync>(store, accountId, sharing, gateway);
    co_return std::make_shared<ContactRequestsService>(gateway, store, sync);
}

QCoro::Task<void> publishAcceptedKeys(RequestsChatEngineSource chat)
{
    const RequestsChatEngine engine = co_await chat();
    if (engine.publishAcceptedKeys)
        co_await engine.publishAcceptedKeys();
}

QCoro::Task<ServicePtr> serviceOf(std::shared_ptr<ContactRequestsServiceHolder> holder)
{
    ServicePtr service = co_await holder->value();
    co_return service;
}

QCoro::Task<void> pause(std::shared_ptr<contacts::ContactRemovalSteps> steps, std::string peerId)
{
    if (steps->pausePeer)
        co_await steps->pausePeer(std::move(peerId));
}

// The publisher's check: the service of this moment, unless the holder went meanwhile.
QCoro::Task<void> ensureKeyPublished(core::state::Container *container, std::shared_ptr<bool> alive)
{
    // The container pointer is used before the first suspension, as the task starts running at
    // once; after the wait, the alive flag decides whether to go on.
    const auto holder = container->read(contactRequestsServiceProvider);
    const ServicePtr service = co_await holder->value();
    if (!*alive)
        co_return;
    co_await service->ensureKey();
}

} // namespace

const core::state::Provider<RequestsChatEngineSource> requestsChatEngineProvider {
    "requestsChatEngine",
    [](core::state::Ref &) { return std::make_shared<RequestsChatEngineSource>(noChatEngine); }};

ContactRequestsServiceHolder::ContactRequestsServiceHolder(Build build)
    : m_build(std::move(build))
{ }

ContactRequestsServiceHolder::~ContactRequestsServiceHolder() = default;

QCoro::Task<ServicePtr> ContactRequestsServiceHolder::value()
{
    // Setting m_run before the build starts lets a call that arrives during the build join it. It
    // is never cleared, so later calls get the same service or the same exception, with no second
    // build.
    if (!m_run) {
        m_run = std::make_shared<SharedRun<ServicePtr>>();
        // Not awaited: run catches what the build throws, and callers learn the outcome from the
        // shared object.
        run(m_build, m_run);
    }
    // The local copy keeps the run alive while the awaiter uses its raw pointer, even if the
    // holder is destroyed.
    const auto shared = m_run;
    co_await SharedRunEnded<ServicePtr> {shared.get()};
    if (shared->error)
        std::rethrow_exception(shared->error);
    ServicePtr service = *shared->value;
    co_return service;
}

// Static, with arguments by value, so it can finish after the holder is gone. The value or error
// is set before finish, because woken callers read them next.
QCoro::Task<void> ContactRequestsServiceHolder::run(
    Build build, std::shared_ptr<SharedRun<ServicePtr>> run)
{
    try {
        ServicePtr service = co_await build();
        run->value = std::move(service);
    } catch (...) {
        run->error = std::current_exception();
    }
    run->finish();
}

const core::state::Provider<ContactRequestsServiceHolder> contactRequestsServiceProvider {
    "contactRequestsService",
    [](core::state::Ref &ref) {
        // Watching all three inputs ties the holder to them: when one changes, a new holder starts
        // with no build done.
        auto gateway = ref.watch(contactRequestsGatewayProvider);
        auto sharing = ref.watch(requestKeySharingProvider);
        auto chat = ref.watch(requestsChatEngineProvider);
        return std::make_shared<ContactRequestsServiceHolder>(
            [chat = *chat, gateway, sharing] { return buildService(chat, gateway, sharing); });
    },
    /*keepAlive=*/true};

const core::state::Provider<ContactRequestsController> contactRequestsControllerProvider {
    "contactRequestsController",
    [](core::state::Ref &ref) {
        auto gateway = ref.watch(contactRequestsGatewayProvider);
        auto *container = &ref.container();
        ContactRequestsController::Links links;
        links.gateway = gateway;
        // Read at each call rather than watched, so a rebuilt service does not reset the
        // controller's lists.
        links.service
            = [container] { return serviceOf(container->read(contactRequestsServiceProvider)); };
        links.invalidateContacts
            = [container] { container->invalidate(contacts::contactsProvider); };
        links.pausePeer = [container](std::string peerId) {
            return pause(container->read(contacts::contactRemovalStepsProvider), std::move(peerId));
        };
        links.publishAcceptedKeys = [container] {
            return publishAcceptedKeys(*container->read(requestsChatEngineProvider));
        };
        auto controller = std::make_shared<ContactRequestsController>(std::move(links));
        // Weak, so the disposal callback does not itself keep the controller alive.
        ref.onDispose([weak = std::weak_ptr<ContactRequestsController>(controller)] {
            if (const auto controller = weak.lock())
                controller->dispose();
        });
        return controller;
    },
    /*keepAlive=*/true};

const core::state::Provider<RequestKeyPublisher> requestKeyPublisherProvider {"requestKeyPublisher",
    [](core::state::Ref &ref) {
        // Shared by the check and the disposal callback: a check that was waiting for the service
        // sees false when it resumes and ends without calling ensureKey.
        auto alive = std::make_shared<bool>(true);
        auto publisher = std::make_shared<RequestKeyPublisher>(
            [container = &ref.container(), alive] { return ensureKeyPublished(container, alive); });
        ref.onDispose([alive, weak = std::weak_ptr<RequestKeyPublisher>(publisher)] {
            *alive = false;
            if (const auto publisher = weak.lock())
                publisher->stop();
        });
        return publisher;
    },
    /*keepAlive=*/true};

} // namespace contact_requests
