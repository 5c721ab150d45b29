#pragma once

// The two lists of the alert settings screen: the chosen recipients with their instructions, and
// the picker's candidates filtered by the search text. Both read the editor's contact list.

#include "features/emergency/application/emergency_settings_editor.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <map>
#include <vector>

namespace emergency {

QString readinessText(EmergencyRecipientReadiness readiness);

class EmergencyRecipientListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings screen")

public:
    enum Role {
        RecipientIdRole = Qt::UserRole + 1, // the contact's id
        TitleRole, // display name, nickname, or that the contact is gone (plain text)
        ReadinessRole, // whether alerts reach this contact now
        InstructionRole, // the text typed for this contact so far
        AvatarIdRole, // the contact's avatar id, empty when none
        NicknameRole, // the contact's nickname, empty when gone (the avatar's initials)
        DisplayNameRole, // the contact's display name, empty when none (the avatar's initials)
    };

    explicit EmergencyRecipientListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void reset(const std::vector<QString> &ids, const std::vector<EmergencyEditorContact> &contacts,
        const std::map<QString, QString> &instructions);

private:
    struct Row
    {
        QString id;
        QString title;
        QString readiness;
        QString instruction;
        QString avatarId;
        QString nickname;
        QString displayName;
    };
    std::vector<Row> m_rows;
};

class EmergencyRecipientPickerModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings screen")
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY rowsChanged)

public:
    enum Role {
        RecipientIdRole = Qt::UserRole + 1, // the contact's id
        TitleRole, // display name or nickname (plain text)
        SubtitleRole, // nickname beside a display name, and the readiness unless confirmed
        ChoosableRole, // the contact has a confirmed or depleted key
        NicknameRole, // the contact's nickname (the avatar's initials)
        DisplayNameRole, // the contact's display name, empty when none (the avatar's initials)
        AvatarIdRole, // the contact's avatar id, empty when none
    };

    explicit EmergencyRecipientPickerModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString search() const { return m_search; }
    void setSearch(const QString &search);
    QString emptyText() const;
    void setSource(std::vector<EmergencyEditorContact> contacts, std::vector<QString> selected);

    // Lower case with ё as е, so that searches ignore both.
    static QString normalised(const QString &text);

signals:
    void searchChanged();
    void rowsChanged();

private:
    void refilter();

    std::vector<EmergencyEditorContact> m_contacts;
    std::vector<QString> m_selected;
    std::vector<const EmergencyEditorContact *> m_rows;
    QString m_search;
};

} // namespace emergency
