#pragma once

// Feeds the home screen what other areas hold: the service chat's summary, the unread count of
// each chat and the inbox's count of incoming requests. The feeds live as long as the model.

namespace core::state {
class Container;
}

namespace contacts {
class ContactsScreenModel;
}

namespace app {

void feedHome(contacts::ContactsScreenModel &model, core::state::Container &container);

} // namespace app
