/*
 * Regroups licence entries by package and serves them as a flat list. The constructor builds one
 * row per package label, in order of first appearance, and gathers the texts of all entries naming
 * it. The view gets the label and a count through data(), and the texts themselves by row number
 * through textsOf().
 */
#include "features/settings/presentation/licence_page_model.h"

namespace settings {

LicencePageModel::LicencePageModel(
    const std::vector<core::LicenceEntry> &entries, QString versionText, QObject *parent)
    : QAbstractListModel(parent)
    , m_versionText(std::move(versionText))
{
    for (const auto &entry : entries) {
        for (const QString &label : entry.packages) {
            auto found = std::find_if(m_packages.begin(), m_packages.end(),
                [&](const Package &package) { return package.label == label; });
            // An entry naming several packages adds its text to each. insert() returns the new
            // element's position, as the old iterator may no longer be valid.
            if (found == m_packages.end())
                found = m_packages.insert(m_packages.end(), Package {label, {}});
            found->texts.append(entry.text);
        }
    }
}

int LicencePageModel::rowCount(const QModelIndex &parent) const
{
    // Rows have no children, so a valid parent has none to report.
    return parent.isValid() ? 0 : int(m_packages.size());
}

QVariant LicencePageModel::data(const QModelIndex &index, int role) const
{
    // Also rejects rows out of range and indexes of another model, so the access below stays in
    // bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Package &package = m_packages[std::size_t(index.row())];
    switch (role) {
    case LabelRole:
        return package.label;
    case CountTextRole:
        return countText(int(package.texts.size()));
    default:
        return {};
    }
}

QHash<int, QByteArray> LicencePageModel::roleNames() const
{
    return {{LabelRole, "label"}, {CountTextRole, "countText"}};
}

QStringList LicencePageModel::textsOf(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    return m_packages[std::size_t(row)].texts;
}

QString LicencePageModel::labelOf(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    return m_packages[std::size_t(row)].label;
}

QString LicencePageModel::countText(int count)
{
    // Russian plural: 1 and 21 take "лицензия", 2 to 4 and 22 "лицензии", 0 and 5 "лицензий". The
    // last two digits are tested first because 11 to 14 are exceptions: 112 gives 12 and keeps
    // "лицензий" despite ending in 2.
    const int tens = count % 100;
    const int ones = count % 10;
    const char *word = "лицензий";
    if (tens < 11 || tens > 14) {
        if (ones == 1)
            word = "лицензия";
        else if (ones >= 2 && ones <= 4)
            word = "лицензии";
    }
    return QString::number(count) + u' ' + QString::fromUtf8(word);
}

} // namespace settings
