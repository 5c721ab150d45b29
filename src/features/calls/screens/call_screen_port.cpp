/*
 * Stands between the call screens and the holders of call, settings and group state, so a screen
 * talks to one port and not to the container. Actions go down to the call controller, while its
 * signals and those of the group port come back up as a single sessionChanged. Such a signal
 * carries no data: a listener reads session(), media(), canInvite() and groupCallShown() again to
 * learn what moved. Device choices have two routes, selectDevice through the controller and
 * storeDevice through the settings alone.
 */
#include "features/calls/screens/call_screen_port.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/group/screens/group_call_screen_port.h"
#include "features/calls/screens/call_screen_providers.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/application/settings_providers.h"

namespace calls {
namespace {

class ControllerPort final : public CallScreenPort
{
public:
    explicit ControllerPort(core::state::Container &container)
        : m_container(container)
        , m_controller(container.read(callControllerProvider))
        , m_settings(container.read(settings::settingsControllerProvider))
        , m_group(followGroupCallScreenPort(container))
    {
        // Whether the call may grow into a group call, and whether a group call's screen stands
        // in for it, change with the group run.
        connect(m_group.get(), &GroupCallScreenPort::sessionChanged, this,
            &CallScreenPort::sessionChanged);
        // Controller and settings are each connected only when the container gave one. Without
        // them the reading side still answers: no session, no media and empty device choices.
        if (m_controller)
            connect(m_controller.get(), &CallController::sessionChanged, this,
                &CallScreenPort::sessionChanged);
        if (m_settings)
            connect(m_settings.get(), &settings::SettingsController::settingsChanged, this,
                &CallScreenPort::settingsChanged);
    }

    std::optional<CallSession> session() const override
    {
        // Gives a snapshot by value, so a caller may keep it across later session changes and
        // compare the two.
        return m_controller ? m_controller->session() : std::nullopt;
    }
    std::shared_ptr<CallMedia> media() const override
    {
        return m_controller ? m_controller->media() : nullptr;
    }
    bool canInvite() const override { return m_group->canInvitePersonal(); }
    bool groupCallShown() const override
    {
        // No group session gives false, and so does a group session that is still the personal
        // pair; only a group session beyond that pair gives true and hides the one-to-one screen.
        return m_group->session().has_value() && !m_group->personalPair();
    }
    // The detached actions return before their work is done. A caller sees the outcome through a
    // later sessionChanged, not through the return of this call.
    void hangUp() override { core::detach(m_controller->hangUp()); }
    void dismiss() override { m_controller->dismiss(); }
    void accept() override { core::detach(m_controller->accept()); }
    void decline() override { core::detach(m_controller->decline()); }
    void toggleMute() override { m_controller->toggleMute(); }
    void toggleVideo() override { core::detach(m_controller->toggleVideo()); }
    void toggleSpeaker() override { core::detach(m_controller->toggleSpeaker()); }
    void switchCamera() override { core::detach(m_controller->switchCamera()); }

    QCoro::Task<std::optional<std::string>> selectDevice(
        CallDeviceSlot slot, std::string deviceId) override
    {
        // The controller outlives this port's awaits: the holder keeps it.
        const auto controller = m_controller;
        // There is no default label, so a compiler that warns on unhandled enumerators can point
        // here when a slot is added. The camera case leaves the switch for the last return, which
        // gives every path a result.
        switch (slot) {
        case CallDeviceSlot::input:
            co_return co_await controller->selectAudioInputDevice(std::move(deviceId));
        case CallDeviceSlot::output:
            co_return co_await controller->selectAudioOutputDevice(std::move(deviceId));
        case CallDeviceSlot::camera:
            break;
        }
        co_return co_await controller->selectCameraDevice(std::move(deviceId));
    }

    std::string chosenDevice(CallDeviceSlot slot) const override
    {
        if (!m_settings)
            return {};
        const auto &s = m_settings->settings();
        switch (slot) {
        case CallDeviceSlot::input:
            return s.callInputDevice;
        case CallDeviceSlot::output:
            return s.callOutputDevice;
        case CallDeviceSlot::camera:
            break;
        }
        return s.callCameraDevice;
    }

    // Made when first asked for: the root view holds this port for its whole life, and the
    // device monitor should run only once a screen lists devices.
    std::shared_ptr<CallMediaEngine> engine() const override
    {
        // Kept after the first read, so later callers share one engine and its changed signal. The
        // method is const, hence the mutable member.
        if (!m_devices)
            m_devices = m_container.read(callMediaEngineProvider);
        return m_devices;
    }

    QCoro::Task<std::optional<std::string>> storeDevice(
        CallDeviceSlot slot, std::string deviceId) override
    {
        // The local pointer keeps the settings controller alive while update() is awaited, even if
        // the port goes meanwhile.
        const auto settings = m_settings;
        if (!settings)
            co_return std::nullopt;
        // Edits a copy of the whole settings, so the other fields go back as they were read. The
        // conditional yields the chosen field itself, not a copy: for the output slot the id lands
        // in next.callOutputDevice.
        auto next = settings->settings();
        (slot == CallDeviceSlot::input           ? next.callInputDevice
                : slot == CallDeviceSlot::output ? next.callOutputDevice
                                                 : next.callCameraDevice)
            = std::move(deviceId);
        co_return co_await settings->update(std::move(next));
    }

private:
    // Borrowed, and read again when engine() is first called, so the container must outlive this
    // port.
    core::state::Container &m_container;
    std::shared_ptr<CallController> m_controller;
    std::shared_ptr<settings::SettingsController> m_settings;
    mutable std::shared_ptr<CallMediaEngine> m_devices;
    std::shared_ptr<GroupCallScreenPort> m_group;
};

} // namespace

std::shared_ptr<CallScreenPort> controllerCallScreenPort(core::state::Container &container)
{
    return std::make_shared<ControllerPort>(container);
}

} // namespace calls
