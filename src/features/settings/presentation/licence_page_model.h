#pragma once

#include "core/config/licence_registry.h"

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace settings {

// The licence page: the application's name and version over one row per package of the
// registry's entries (in the order each package first appears), and each package's texts.
class LicencePageModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the navigator")
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    enum Role {
        LabelRole = Qt::UserRole + 1, // the package as the entries name it
        CountTextRole, // "1 лицензия", "3 лицензии", ...
    };

    LicencePageModel(const std::vector<core::LicenceEntry> &entries, QString versionText,
        QObject *parent = nullptr);

    QString applicationName() const { return QStringLiteral("Vesk"); }
    QString versionText() const { return m_versionText; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The package's texts in registry order, shown one after another. Empty for a bad row.
    Q_INVOKABLE QStringList textsOf(int row) const;
    Q_INVOKABLE QString labelOf(int row) const;

    static QString countText(int count);

private:
    struct Package
    {
        QString label;
        QStringList texts;
    };
    std::vector<Package> m_packages;
    QString m_versionText;
};

} // namespace settings
