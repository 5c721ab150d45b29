/*
 * Keeps the choice of contacts for a new group call and hands it to the port. Rows are built at
 * each read from the context's contacts and the chosen ids, so ticks and limits follow m_chosen
 * without a copy of their own. toggle() and the handler of context changes both measure ids
 * against rows(), so an id that is not offered is neither added nor kept.
 */
#include "features/calls/group/screens/group_call_picker_model.h"

#include <QVariantMap>

namespace calls {

GroupCallPickerModel::GroupCallPickerModel(std::shared_ptr<GroupCallScreenPort> port,
    std::shared_ptr<GroupCallScreenContext> context, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_context(std::move(context))
{
    connect(m_context.get(), &GroupCallScreenContext::changed, this, [this] {
        // A contact that can no longer message leaves the choice with its row.
        const auto rowsNow = rows();
        // Built by walking the old choice, so the order in which contacts were picked survives.
        QStringList kept;
        for (const auto &id : m_chosen) {
            for (const auto &row : rowsNow) {
                if (row.toMap().value(QStringLiteral("id")).toString() == id) {
                    kept.append(id);
                    break;
                }
            }
        }
        m_chosen = kept;
        emit changed();
    });
}

QVariantList GroupCallPickerModel::rows() const
{
    QVariantList rows;
    const auto contacts = m_context->contacts();
    if (contacts.loading || contacts.failed)
        return rows;
    for (const auto &contact : contacts.list) {
        if (!contact.canMessage)
            continue;
        const QString id = QString::fromStdString(contact.id);
        // A chosen row stays enabled at the limit, so it can still be unticked to make room.
        const bool checked = m_chosen.contains(id);
        rows.append(QVariantMap {{"id", id},
            {"title",
                QString::fromStdString(groupContactTitle(contact.displayName, contact.nickname))},
            {"nickname", QString::fromStdString(contact.nickname)},
            {"displayName", QString::fromStdString(contact.displayName.value_or(""))},
            {"avatarId", QString::fromStdString(contact.avatarId.value_or(""))},
            {"checked", checked}, {"enabled", checked || m_chosen.size() < kMost}});
    }
    return rows;
}

void GroupCallPickerModel::setVideo(bool on)
{
    if (on == m_video)
        return;
    m_video = on;
    emit changed();
}

void GroupCallPickerModel::toggle(const QString &contactId)
{
    // Removal is tried before the limit is checked, for the same reason: a full choice must still
    // be able to shrink.
    if (m_chosen.removeOne(contactId)) {
        emit changed();
        return;
    }
    if (m_chosen.size() >= kMost)
        return;
    for (const auto &row : rows()) {
        if (row.toMap().value(QStringLiteral("id")).toString() == contactId) {
            m_chosen.append(contactId);
            emit changed();
            return;
        }
    }
}

void GroupCallPickerModel::call()
{
    if (!canCall() || m_started)
        return;
    // Set before the port is called, so a second tap does not start another call.
    m_started = true;
    std::vector<std::string> peers;
    for (const auto &id : m_chosen)
        peers.push_back(id.toStdString());
    m_port->start(std::move(peers), m_video);
}

} // namespace calls
