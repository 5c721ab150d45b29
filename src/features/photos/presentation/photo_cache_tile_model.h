/*
 * Declares the model through which the settings page picks a cache size by index, the same index
 * serving labels() and sizes(), and clears the cache, with later results arriving as changed() and
 * notice().
 */
#pragma once

// The settings entry of the local photo cache: its size, and clearing it (photos waiting to be
// sent stay).

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core::state {
class Container;
}

namespace photos {

class PhotoCacheSetting;

class PhotoCacheTileModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings page")
    Q_PROPERTY(QStringList labels READ labels CONSTANT)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    Q_PROPERTY(bool clearing READ clearing NOTIFY changed)

public:
    explicit PhotoCacheTileModel(core::state::Container &container, QObject *parent = nullptr);
    ~PhotoCacheTileModel() override;

    static const QList<int> &sizes();
    QStringList labels() const;
    int currentIndex() const;
    bool clearing() const { return m_clearing; }

    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void clear();

signals:
    void changed();
    void notice(const QString &message);

private:
    QCoro::Task<void> doResize(int megabytes);
    QCoro::Task<void> doClear();

    // Held by reference, so the container must outlive the model.
    core::state::Container &m_container;
    std::shared_ptr<PhotoCacheSetting> m_setting;
    // Shared with running coroutines, which may outlive the model; the destructor sets it to
    // false.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_clearing = false;
};

} // namespace photos
