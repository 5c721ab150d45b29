#pragma once

// The microphone and sound test: two call media in this process, the first capturing the chosen
// microphone, the second receive-only playing to the chosen speaker, joined by a local offer and
// answer; the meter shows what arrives. Nothing runs while a call exists, and a call that begins
// stops a running test, so the call gets the microphone.

#include "features/calls/screens/call_screen_port.h"

#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace calls {

// 0 at -60 dB (0.001) and below, 1 at 0 dB.
double callLoudness(double level);
// "Как в системе" first (id empty), then the devices of the kind whose id is neither empty nor
// "default", each titled by its label or `unnamed`.
QVariantList callDeviceChoices(
    const std::vector<CallDeviceInfo> &devices, const std::string &kind, const QString &unnamed);

class CallAudioScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings")
    Q_PROPERTY(bool callActive READ callActive NOTIFY changed)
    Q_PROPERTY(QVariantList inputs READ inputs NOTIFY changed)
    Q_PROPERTY(QVariantList outputs READ outputs NOTIFY changed)
    Q_PROPERTY(QString inputId READ inputId NOTIFY changed)
    Q_PROPERTY(QString outputId READ outputId NOTIFY changed)
    Q_PROPERTY(bool starting READ starting NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(double level READ level NOTIFY levelChanged)
    Q_PROPERTY(double peak READ peak NOTIFY levelChanged)
    Q_PROPERTY(bool receiving READ receiving NOTIFY levelChanged)
    Q_PROPERTY(bool hearSelf READ hearSelf WRITE setHearSelf NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    explicit CallAudioScreenModel(std::shared_ptr<CallScreenPort> port, QObject *parent = nullptr);
    ~CallAudioScreenModel() override;

    bool callActive() const { return m_port->session().has_value(); }
    QVariantList inputs() const;
    QVariantList outputs() const;
    QString inputId() const;
    QString outputId() const;
    bool starting() const { return m_starting; }
    bool running() const { return bool(m_sender); }
    double level() const { return m_level; }
    double peak() const { return m_peak; }
    bool receiving() const { return m_receiving; }
    bool hearSelf() const { return m_hearSelf; }
    void setHearSelf(bool on);
    QString error() const { return m_error; }
    bool samplingForTest() const { return m_sampler.isActive(); }
    void sampleForTest() { m_sampler.timeout({}); }
    void setSampleIntervalForTest(int ms) { m_sampler.setInterval(ms); }

    // Opens the screen: lists the devices and starts the test.
    Q_INVOKABLE void open();
    Q_INVOKABLE void restart();
    Q_INVOKABLE void chooseInput(const QString &id);
    Q_INVOKABLE void chooseOutput(const QString &id);

signals:
    void changed();
    void levelChanged();

private:
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<void> listDevices();
    QCoro::Task<void> choose(CallDeviceSlot slot, std::string id);
    QCoro::Task<void> sample();
    void sessionChanged();

    std::shared_ptr<CallScreenPort> m_port;
    std::shared_ptr<CallMediaEngine> m_engine;
    std::vector<CallDeviceInfo> m_devices;
    std::shared_ptr<CallTestMedia> m_sender;
    std::shared_ptr<CallTestMedia> m_receiver;
    QTimer m_sampler;
    bool m_sampling = false;
    double m_level = 0;
    double m_peak = 0;
    std::int64_t m_packets = 0;
    bool m_receiving = false;
    bool m_hearSelf = false;
    bool m_starting = false;
    bool m_hadCall = false;
    QString m_error;
    std::uint64_t m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace calls
