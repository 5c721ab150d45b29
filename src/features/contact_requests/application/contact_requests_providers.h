#pragma once

// The state holders of contact requests for the active account: the service (built once the
// account's chat engine is open), the controller behind the request screens, and the publisher
// that keeps the account's request key published.

#include "core/state/provider.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace chats {
class ChatVault;
}

namespace contact_requests {

class ContactRequestsController;
class ContactRequestsService;
class RequestKeyPublisher;
template <class T> struct SharedRun;

// What the requests take from the account's chat engine: its vault keeps the request record, its
// account id is the own id, and it publishes chat keys after an accept.
struct RequestsChatEngine
{
    std::string accountId;
    std::shared_ptr<chats::ChatVault> vault;
    std::function<QCoro::Task<void>()> publishAcceptedKeys;
};
// Opens the account's chat engine; fails while there is none. App fills it from the chat
// engine's holder.
using RequestsChatEngineSource = std::function<QCoro::Task<RequestsChatEngine>()>;
extern const core::state::Provider<RequestsChatEngineSource> requestsChatEngineProvider;

// The service once built; the first caller starts the build, later ones join it, and a failed
// build stays this holder's failure until the holder is rebuilt.
class ContactRequestsServiceHolder
{
public:
    using Build = std::function<QCoro::Task<std::shared_ptr<ContactRequestsService>>()>;
    explicit ContactRequestsServiceHolder(Build build);
    ~ContactRequestsServiceHolder();

    QCoro::Task<std::shared_ptr<ContactRequestsService>> value();

private:
    static QCoro::Task<void> run(
        Build build, std::shared_ptr<SharedRun<std::shared_ptr<ContactRequestsService>>> run);

    Build m_build;
    std::shared_ptr<SharedRun<std::shared_ptr<ContactRequestsService>>> m_run;
};

// Both kept while their inputs stay: one service (and so one serial key sharing) per account, and
// a controller that the inbox check keeps polling while no screen watches it.
extern const core::state::Provider<ContactRequestsServiceHolder> contactRequestsServiceProvider;
// Starts from the initial state whenever the request gateway changes (a change of account).
extern const core::state::Provider<ContactRequestsController> contactRequestsControllerProvider;
// Kept while the process lives; its check runs ensureKey on the service of that moment.
extern const core::state::Provider<RequestKeyPublisher> requestKeyPublisherProvider;

} // namespace contact_requests
