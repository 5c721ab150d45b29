#pragma once

// The rows of the devices screen: one per device of the account, in the server's order.

#include "api/model/devices.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace devices {

class DeviceListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the devices screen")

public:
    enum Role {
        DeviceIdRole = Qt::UserRole + 1, // the server's device id
        NameRole, // the device's name, as the server has it (outside text)
        KindRole, // "computer", "phone" or "devices"
        SubtitleRole, // platform, version, connection and activity lines
        CurrentRole, // the device that shows this list
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setDevices(std::vector<api::DeviceItem> devices);
    const std::vector<api::DeviceItem> &devices() const { return m_devices; }

    static QString kindOf(const std::string &platform);
    static QString subtitleOf(const api::DeviceItem &device);
    // Local time as 05.03.2025 09:07.
    static QString dateText(const core::UtcTime &time);

private:
    std::vector<api::DeviceItem> m_devices;
};

} // namespace devices
