#pragma once

// The camera test: a preview of the chosen camera as the call would send it. Nothing opens
// while a call exists, and a call that begins releases the camera at once.

#include "features/calls/screens/call_screen_port.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace calls {

class CallVideoScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings")
    Q_PROPERTY(bool callActive READ callActive NOTIFY changed)
    Q_PROPERTY(QVariantList cameras READ cameras NOTIFY changed)
    Q_PROPERTY(QString cameraId READ cameraId NOTIFY changed)
    Q_PROPERTY(QObject *stream READ stream NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // A desktop preview is always mirrored; Linux is a desktop.
    Q_PROPERTY(bool mirror READ mirror CONSTANT)

public:
    explicit CallVideoScreenModel(std::shared_ptr<CallScreenPort> port, QObject *parent = nullptr);
    ~CallVideoScreenModel() override;

    bool callActive() const { return m_port->session().has_value(); }
    QVariantList cameras() const;
    QString cameraId() const;
    QObject *stream() const { return callActive() ? nullptr : m_stream.get(); }
    bool opening() const { return m_opening; }
    QString error() const { return m_error; }
    static bool mirror() { return true; }

    Q_INVOKABLE void open();
    Q_INVOKABLE void chooseCamera(const QString &id);

signals:
    void changed();
    // A text for a transient message at the bottom of the window.
    void notice(const QString &text);

private:
    QCoro::Task<void> openPreview();
    QCoro::Task<void> listCameras(std::uint64_t generation);
    QCoro::Task<void> choose(std::string id);
    void sessionChanged();

    std::shared_ptr<CallScreenPort> m_port;
    std::shared_ptr<CallMediaEngine> m_engine;
    std::vector<CallDeviceInfo> m_cameras;
    std::shared_ptr<CallVideoStream> m_stream;
    bool m_opening = false;
    bool m_hadCall = false;
    QString m_error;
    std::uint64_t m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace calls
