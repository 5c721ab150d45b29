#pragma once

// The home list's lines as rows that keep their place: a new arrangement reaches the view as
// changed, moved, inserted and removed rows matched by line id, so the item of a line that
// stays is never made again. A whole new list would remake every item, and a press on a line
// would lose its release to the next inbox check.

#include <QAbstractListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace contacts {

class HomeLineModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home's view-model")

public:
    enum Role {
        LineRole = Qt::UserRole + 1, // the line's map, as ContactsScreenModel::lines describes it
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QVariantList &lines() const { return m_lines; }
    // Brings the rows to `lines`, each a map with an "id" unique among them.
    void setLines(QVariantList lines);

private:
    QVariantList m_lines;
    QStringList m_ids;
};

} // namespace contacts
