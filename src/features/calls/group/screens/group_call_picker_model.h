#pragma once

// The dialog in which the user picks two or three contacts that can message and starts a group
// call with them. The choice lives only while the dialog is open.

#include "features/calls/group/screens/group_call_screen_context.h"
#include "features/calls/group/screens/group_call_screen_port.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace calls {

class GroupCallPickerModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    // Rows {id, title, nickname, displayName, avatarId, checked, enabled} in list order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The chosen ids in the order of choice.
    Q_PROPERTY(QStringList chosen READ chosen NOTIFY changed)
    Q_PROPERTY(bool video READ video WRITE setVideo NOTIFY changed)
    Q_PROPERTY(bool canCall READ canCall NOTIFY changed)

public:
    static constexpr int kMost = 3;

    GroupCallPickerModel(std::shared_ptr<GroupCallScreenPort> port,
        std::shared_ptr<GroupCallScreenContext> context, QObject *parent = nullptr);

    QVariantList rows() const;
    QStringList chosen() const { return m_chosen; }
    bool video() const { return m_video; }
    void setVideo(bool on);
    bool canCall() const { return m_chosen.size() >= 2; }

    // Chooses a contact or takes it back; a fourth is not taken.
    Q_INVOKABLE void toggle(const QString &contactId);
    // The dialog closed with "Позвонить": starts the call once.
    Q_INVOKABLE void call();

signals:
    void changed();

private:
    std::shared_ptr<GroupCallScreenPort> m_port;
    std::shared_ptr<GroupCallScreenContext> m_context;
    QStringList m_chosen;
    bool m_video = false;
    bool m_started = false;
};

} // namespace calls
