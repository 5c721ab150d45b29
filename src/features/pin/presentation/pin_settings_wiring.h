#pragma once

// The settings' PIN model for one account over the real services of the process.

#include <memory>
#include <string>

class QObject;
namespace core::state {
class Container;
}

namespace pin {

class PinSettingsModel;

// Follows the PIN session (refreshes on every change); each dialog gets a backend over its own
// PinManagementService. The container outlives the model.
std::unique_ptr<PinSettingsModel> makePinSettingsModel(
    core::state::Container &container, std::string accountId, QObject *parent = nullptr);

} // namespace pin
