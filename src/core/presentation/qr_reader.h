#pragma once

// The QR reader process seen from the program: started on the first picture, kept for the next
// ones (a camera's frames), stopped at a reading's time limit, on any failure and when the reader
// goes away. It also decodes photos, for the same reasons: a decoder cannot be interrupted and a
// hostile picture may ask it for minutes or gigabytes. Reads block: use a reader off the
// interface's thread, one picture at a time.

#include "qr_codes.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>

class QObject;

namespace presentation {

// A picture decoded by the reader process.
struct DecodedPicture
{
    enum class Outcome {
        decoded,
        // No picture the decoders know.
        unreadable,
        // A header that reads, pixels that do not.
        undecodable,
        // More pixels, or more memory to decode them, than the reader takes.
        tooLarge,
        // Stopped at the time limit.
        tooSlow,
        // The reader could not be started or broke down.
        failed,
    };
    Outcome outcome = Outcome::failed;
    // Decoded: upright, RGBA, the longer side at most the side asked for.
    QImage pixels;
};

class QrReader
{
public:
    QrReader();
    ~QrReader();
    QrReader(const QrReader &) = delete;
    QrReader &operator=(const QrReader &) = delete;

    // A decoded picture, such as a camera's frame.
    QrReading read(const QImage &picture, int limitMs);
    // A picture as encoded bytes (a file's, the clipboard's): the reader process decodes it
    // within the same limit. The bytes are wiped once sent.
    QrReading readEncoded(QByteArray bytes, int limitMs);
    // A picture's encoded bytes decoded upright with the longer side fitted to `side` (never
    // enlarged), within the limit. The bytes are wiped once sent.
    DecodedPicture decodeFitted(QByteArray bytes, int side, int limitMs);
    // The reader process while one runs, else 0.
    pid_t process() const { return m_child > 0 ? m_child : 0; }

    // The reader program: beside the program, as the build puts it there.
    static QString program();
    // Another reader program; empty goes back to the usual one.
    static void setProgram(const QString &path);

private:
    bool start();
    void stop();
    // Sends the header and what `sendPicture` sends after it, and takes the answer's head and
    // what `takeAnswer` takes after it. False when the reader broke down or, with `late` set, was
    // stopped at the limit.
    template <typename SendPicture, typename TakeAnswer>
    bool exchange(const QrReaderHeader &header, int limitMs, SendPicture sendPicture,
        TakeAnswer takeAnswer, bool &late);
    // An exchange answered by a code's text.
    template <typename SendPicture>
    QrReading readText(const QrReaderHeader &header, int limitMs, SendPicture sendPicture);
    // Sends a picture's encoded bytes, wiping them once the reader has its copy.
    auto sendingBytes(QByteArray &bytes, int limitMs);

    QByteArray m_program;
    pid_t m_child = -1;
    int m_socket = -1;
};

// One photo decoded by a reader process of its own, stopped at the limit. Blocks.
DecodedPicture decodePictureWithin(QByteArray bytes, int side, int limitMs);

// A picture handed to the shared decoder. Cancelling or dropping it gives the picture up, queued
// or already being decoded: its answer is then never delivered.
class PictureDecoding
{
public:
    PictureDecoding() = default;
    ~PictureDecoding() { cancel(); }
    PictureDecoding(PictureDecoding &&other) noexcept = default;
    PictureDecoding &operator=(PictureDecoding &&other) noexcept;
    PictureDecoding(const PictureDecoding &) = delete;
    PictureDecoding &operator=(const PictureDecoding &) = delete;

    void cancel();
    // Queued or being decoded, not answered yet.
    bool pending() const { return m_over && !m_over->load(); }

private:
    friend PictureDecoding decodePictureLater(
        QByteArray, int, int, QObject *, std::function<void(DecodedPicture)>);
    // Set once the picture is answered or given up.
    std::shared_ptr<std::atomic<bool>> m_over;
};

// Decodes as decodePictureWithin does without blocking: one thread and one reader process,
// shared by every caller, take the pictures in turn, so however many views ask, one picture at a
// time is decoded. `done` runs on the interface's thread, unless `context` went or the decoding
// was given up first.
PictureDecoding decodePictureLater(QByteArray bytes, int side, int limitMs, QObject *context,
    std::function<void(DecodedPicture)> done);

// The memory bound the reader runs under, in bytes; none in a build whose checkers reserve
// memory beyond any such bound.
std::int64_t readerDataLimit();

} // namespace presentation
