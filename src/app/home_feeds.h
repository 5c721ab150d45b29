#pragma once

// Feeds the home screen what other areas hold: the service chat's summary, the unread count of
// each chat, the inbox's count of incoming requests, the chat engine's lines and typing peers,
// whether a call exists, and sets chat preferences through the engine. The feeds live as long as
// the model.

namespace core::state {
class Container;
}

namespace contacts {
class ContactsScreenModel;
}

namespace app {

void feedHome(contacts::ContactsScreenModel &model, core::state::Container &container);

} // namespace app
