// Each API area registers its records in its own file (model/<area>_records.cpp); the registry
// calls every function listed here once, when it is first used.
#pragma once

namespace api {

class SerializerRegistry;

void registerCoreRecords(SerializerRegistry &registry); // errors, health
void registerAccountsRecords(SerializerRegistry &registry);
void registerContactsRecords(SerializerRegistry &registry);
void registerDevicesRecords(SerializerRegistry &registry);
void registerPhotosRecords(SerializerRegistry &registry);
void registerNotificationsRecords(SerializerRegistry &registry); // push registration, diagnostics
void registerChatsRecords(SerializerRegistry &registry); // chats, verification frames
void registerPinRecords(SerializerRegistry &registry); // legacy PIN, device PIN, alert material
void registerCallsRecords(SerializerRegistry &registry); // calls, group calls, the media unit
void registerHistoryRecords(SerializerRegistry &registry);
void registerServiceChatRecords(SerializerRegistry &registry);
void registerEmergencyRecords(SerializerRegistry &registry); // keys, settings, store, inbox

} // namespace api
