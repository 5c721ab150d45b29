#pragma once

// The PIN entries of the settings and the panic PIN page: which dialog each entry opens for the
// session the device holds now, and the real dialog backend over PinManagementService.

#include "features/pin/presentation/pin_dialog_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <string>

namespace pin {

class PinLegacyDialogBackend;
class PinManagementService;
class PinProtocolApi;
class PinSession;
struct PinProtocolUnlock;
struct PinUnprotectedAccess;

// What the entries need to know of a session for one account.
struct PinSettingsView
{
    bool legacy = true; // none, another account's, or without envelope identity
    bool valid = false; // the account's own, six-digit scheme, still valid
    bool protectedSession = false; // valid, with a PIN, and holding key material
    bool unprotected = false;
};
PinSettingsView pinSettingsView(
    const std::shared_ptr<PinSession> &session, const std::string &accountId);

class PinManagementBackend final : public PinDialogBackend
{
public:
    struct Parts
    {
        std::string accountId;
        std::function<std::shared_ptr<PinSession>()> session;
        std::function<std::string()> activeAccount;
        // Awaits the history key and makes the service; called on the first press.
        std::function<QCoro::Task<std::shared_ptr<PinManagementService>>(
            std::shared_ptr<PinSession> session, std::function<bool()> current)>
            makeService;
        std::function<void(const PinProtocolUnlock &, std::shared_ptr<const PinProtocolApi>)>
            installUnlock;
        std::function<void(const PinUnprotectedAccess &)> installUnprotected;
        // Empty: the panic PIN is registered and alerts go to whom the alert settings name.
        std::function<QCoro::Task<void>(core::SecretBytes, std::function<bool()>)> preparePanic;
        // Hears only failures with the code "invalidResponse".
        std::function<void(std::exception_ptr)> report;
    };

    explicit PinManagementBackend(Parts parts);
    ~PinManagementBackend() override;

    bool sessionFits(bool setup) override;
    QCoro::Task<void> preparePanic(core::SecretBytes currentPin) override;
    QCoro::Task<void> change(core::SecretBytes current, core::SecretBytes next,
        std::optional<core::SecretBytes> panic) override;
    QCoro::Task<void> remove(core::SecretBytes current) override;
    bool pending() const override;
    void report(std::exception_ptr failure) override;
    void close() override;

private:
    bool current() const;
    QCoro::Task<std::shared_ptr<PinManagementService>> service();

    Parts m_parts;
    std::shared_ptr<PinSession> m_session;
    std::string m_active;
    std::shared_ptr<PinManagementService> m_service;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class PinSettingsModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application for the active account")
    Q_PROPERTY(bool sessionValid READ sessionValid NOTIFY changed)
    Q_PROPERTY(bool sessionProtected READ sessionProtected NOTIFY changed)

public:
    using BackendFactory = std::function<std::shared_ptr<PinDialogBackend>(PinDialogModel::Mode)>;

    PinSettingsModel(std::string accountId, std::function<std::shared_ptr<PinSession>()> session,
        BackendFactory backends, QObject *parent = nullptr);

    bool sessionValid() const { return view().valid; }
    bool sessionProtected() const { return view().protectedSession; }

    // The entries "pinSetup", "pinChange", "pinRemove": the dialog's model, or null when a
    // legacy dialog or the notice of a changed protection shows instead.
    Q_INVOKABLE QObject *openEntry(const QString &entry);
    // The four-digit dialog's model for an entry that legacyRequested named; null without a
    // backend for it. The model belongs to this one, which keeps only the latest.
    Q_INVOKABLE QObject *openLegacy(const QString &entry);
    using LegacyBackendFactory = std::function<std::shared_ptr<PinLegacyDialogBackend>()>;
    void setLegacyBackends(LegacyBackendFactory backends)
    {
        m_legacyBackends = std::move(backends);
    }
    // The panic page's entries; null without a word when the session does not allow them.
    Q_INVOKABLE QObject *openPanic(bool disable);
    // The session changed (the holder publishes).
    Q_INVOKABLE void refresh() { emit changed(); }

signals:
    void changed();
    // The four-digit scheme's dialog for "pinSetup", "pinChange" or "pinRemove".
    void legacyRequested(const QString &entry);
    void notice(const QString &text);

private:
    PinSettingsView view() const;
    QObject *make(PinDialogModel::Mode mode);

    std::string m_accountId;
    std::function<std::shared_ptr<PinSession>()> m_session;
    BackendFactory m_backends;
    LegacyBackendFactory m_legacyBackends;
    QPointer<QObject> m_legacyModel;
};

} // namespace pin
