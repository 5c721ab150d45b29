#include "features/contacts/presentation/home_line_model.h"

#include <QSet>

namespace contacts {

namespace {

QString idOf(const QVariant &line)
{
    return line.toMap().value(QStringLiteral("id")).toString();
}

} // namespace

int HomeLineModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant HomeLineModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)
        || role != LineRole)
        return {};
    return m_lines.at(index.row());
}

QHash<int, QByteArray> HomeLineModel::roleNames() const
{
    return {{LineRole, "line"}};
}

void HomeLineModel::setLines(QVariantList lines)
{
    const int count = static_cast<int>(lines.size());
    QStringList ids;
    QSet<QString> wanted;
    for (const auto &line : lines) {
        ids.append(idOf(line));
        wanted.insert(ids.back());
    }
    // Rows are followed by id; a list that repeats one has nothing to follow them by.
    if (wanted.size() != count) {
        beginResetModel();
        m_lines = std::move(lines);
        m_ids = std::move(ids);
        endResetModel();
        return;
    }
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (wanted.contains(m_ids.at(row)))
            continue;
        beginRemoveRows({}, row, row);
        m_lines.removeAt(row);
        m_ids.removeAt(row);
        endRemoveRows();
    }
    // Every row above `row` is in place; the line that belongs here comes up from below it.
    for (int row = 0; row < count; ++row) {
        const int from = static_cast<int>(m_ids.indexOf(ids.at(row), row));
        if (from < 0) {
            beginInsertRows({}, row, row);
            m_lines.insert(row, lines.at(row));
            m_ids.insert(row, ids.at(row));
            endInsertRows();
            continue;
        }
        if (from != row) {
            beginMoveRows({}, from, from, {}, row);
            m_lines.move(from, row);
            m_ids.move(from, row);
            endMoveRows();
        }
        if (m_lines.at(row) != lines.at(row)) {
            m_lines[row] = lines.at(row);
            emit dataChanged(index(row), index(row), {LineRole});
        }
    }
    // Only a list that repeated an id leaves rows over.
    if (rowCount() > count) {
        beginRemoveRows({}, count, rowCount() - 1);
        m_lines.resize(count);
        m_ids.resize(count);
        endRemoveRows();
    }
}

} // namespace contacts
