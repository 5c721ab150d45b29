#pragma once

#include "emergency_recipient_rows.h"
#include "features/emergency/application/emergency_settings_editor.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>

namespace emergency {

// The alert settings screen: opens the settings after confirming the normal PIN, keeps the
// chosen recipients with the instruction typed for each, and saves them through the editor.
// Every operation ends as one error text; the typed PIN is cleared after each.
class EmergencySettingsScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool opened READ opened NOTIFY stateChanged)
    // The device has a PIN, so opening asks for it.
    Q_PROPERTY(bool pinRequired READ pinRequired CONSTANT)
    Q_PROPERTY(bool continueOffered READ continueOffered NOTIFY stateChanged)
    Q_PROPERTY(bool pending READ pending NOTIFY stateChanged)
    Q_PROPERTY(bool stale READ stale NOTIFY stateChanged)
    // Set while the PIN dialog of a save is shown; the screen answers with confirmSave or
    // cancelSave.
    Q_PROPERTY(bool confirming READ confirming NOTIFY stateChanged)
    Q_PROPERTY(bool pickerOpen READ pickerOpen NOTIFY stateChanged)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    // Bumped whenever the typed PIN must be cleared.
    Q_PROPERTY(int pinResets READ pinResets NOTIFY stateChanged)
    Q_PROPERTY(EmergencyRecipientListModel *recipients READ recipients CONSTANT)
    Q_PROPERTY(EmergencyRecipientPickerModel *picker READ picker CONSTANT)

public:
    using EditorFactory
        = std::function<QCoro::Task<std::shared_ptr<EmergencySettingsEditorGateway>>()>;
    using Current = std::function<bool()>;

    EmergencySettingsScreenModel(
        EditorFactory makeEditor, Current current, bool pinRequired, QObject *parent = nullptr);
    ~EmergencySettingsScreenModel() override;

    bool busy() const { return m_busy; }
    bool opened() const { return m_opened; }
    bool pinRequired() const { return m_pinRequired; }
    bool continueOffered() const { return m_continueOffered; }
    bool pending() const { return m_editor && m_editor->pending(); }
    bool stale() const { return m_stale; }
    bool confirming() const { return m_confirming; }
    bool pickerOpen() const { return m_pickerOpen; }
    QString noticeText() const { return m_notice; }
    QString errorText() const { return m_error; }
    int pinResets() const { return m_pinResets; }
    EmergencyRecipientListModel *recipients() { return &m_recipients; }
    EmergencyRecipientPickerModel *picker() { return &m_picker; }

    Q_INVOKABLE void open(const QString &pin, bool continueSetup);
    Q_INVOKABLE void save();
    Q_INVOKABLE void confirmSave(const QString &pin);
    Q_INVOKABLE void cancelSave();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void openPicker();
    Q_INVOKABLE void closePicker();
    Q_INVOKABLE void pick(const QString &id);
    Q_INVOKABLE void remove(const QString &id);
    // Kept per contact, also after removal, so adding the contact again restores it.
    Q_INVOKABLE void setInstruction(const QString &id, const QString &text);
    // The account or the session changed: closes the editor, wipes the typed texts, and asks the
    // page to go.
    Q_INVOKABLE void close();
    // Something that may change the recipients' readiness happened: the contacts are read again.
    void readinessChanged();

signals:
    void stateChanged();
    void leaveRequested();
    void refreshDone();

private:
    using Operation
        = std::function<QCoro::Task<void>(std::shared_ptr<EmergencySettingsEditorGateway>)>;
    QCoro::Task<void> run(Operation operation);
    QCoro::Task<std::shared_ptr<EmergencySettingsEditorGateway>> editor();
    QCoro::Task<void> refreshNow();
    void apply(const EmergencySettingsView &view, std::vector<EmergencyEditorContact> contacts);
    std::vector<EmergencyInstruction> instructions() const;
    void showRecipients();
    void fail(std::exception_ptr failure);
    bool current() const;

    EditorFactory m_makeEditor;
    Current m_current;
    bool m_pinRequired;
    std::shared_ptr<EmergencySettingsEditorGateway> m_editor;
    EmergencySettingsView m_view;
    std::vector<EmergencyEditorContact> m_contacts;
    std::vector<QString> m_selection;
    std::map<QString, QString> m_instructions;
    bool m_busy = false;
    bool m_opened = false;
    bool m_closed = false;
    bool m_continueOffered = false;
    bool m_stale = false;
    bool m_confirming = false;
    bool m_pickerOpen = false;
    bool m_refreshing = false;
    QString m_notice;
    QString m_error;
    int m_pinResets = 0;
    std::function<void(std::optional<QString>)> m_confirmAnswer;
    EmergencyRecipientListModel m_recipients;
    EmergencyRecipientPickerModel m_picker;
};

} // namespace emergency
