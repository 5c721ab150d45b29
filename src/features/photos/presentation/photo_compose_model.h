#pragma once

// The page between picking photos and sending them: a preview and an optional caption per
// photo, and a send loop that hands the photos over one at a time and can resume after a
// failure. The previews are decoded one after another by the shared reader process, off the
// interface's thread and under the encoder's time limit. The photos are wiped when the page goes
// or the photo runtime closes.

#include "core/presentation/qr_reader.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace photos {

class PhotoRuntime;

class PhotoComposeModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the chat screen")
    Q_PROPERTY(int count READ count CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool closed READ closed NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(int sentCount READ sentCount NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    // The previews settled so far, decoded or not: the first ones, in order.
    Q_PROPERTY(int previewsReady READ previewsReady NOTIFY changed)

public:
    static constexpr int kMaxCaption = 7951;
    // Hands one photo with its caption to the chat; fails with PhotoFailure or anything else.
    using Send = std::function<QCoro::Task<void>(std::vector<std::uint8_t>, QString)>;

    PhotoComposeModel(std::vector<std::vector<std::uint8_t>> photos, Send send,
        std::shared_ptr<PhotoRuntime> runtime, QObject *parent = nullptr);
    ~PhotoComposeModel() override;

    int count() const { return static_cast<int>(m_photos.size()); }
    QString title() const;
    bool closed() const;
    bool sending() const { return m_sending; }
    int sentCount() const { return m_sent; }
    QString errorText() const { return m_error; }
    QString sendLabel() const;
    int previewsReady() const { return m_previewsReady; }

    // The preview, null until settled or when it could not be decoded.
    Q_INVOKABLE QImage preview(int index) const;
    // Why a settled preview has no picture; empty otherwise.
    Q_INVOKABLE QString previewProblem(int index) const;
    Q_INVOKABLE QString caption(int index) const;
    Q_INVOKABLE void setCaption(int index, const QString &text);
    Q_INVOKABLE void send();
    // Whether the page may be left now (not while sending, unless the runtime closed).
    Q_INVOKABLE bool mayLeave() const;

    // The photo buffers as they are now (for tests of the wipes).
    const std::vector<std::vector<std::uint8_t>> &photos() const { return m_photos; }

signals:
    void changed();
    // Every photo was handed over.
    void finished(int count);
    // The runtime closed: the page goes without a result.
    void dismissed();

private:
    QCoro::Task<void> doSend();
    void clearImages();
    void onClosed();
    void decodeNextPreview();

    std::vector<std::vector<std::uint8_t>> m_photos;
    std::vector<QImage> m_previews;
    QStringList m_previewProblems;
    int m_previewsReady = 0;
    presentation::PictureDecoding m_decoding;
    QStringList m_captions;
    Send m_send;
    std::shared_ptr<PhotoRuntime> m_runtime;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_closed = false;
    bool m_sending = false;
    int m_sent = 0;
    QString m_error;
};

} // namespace photos
