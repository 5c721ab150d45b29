#pragma once

// The QR reader process seen from the program: started on the first picture, kept for the next
// ones (a camera's frames), stopped at a reading's time limit, on any failure and when the reader
// goes away. Reads block: use a reader off the interface's thread, one picture at a time.

#include "qr_codes.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <sys/types.h>

namespace presentation {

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
    // The reader process while one runs, else 0.
    pid_t process() const { return m_child > 0 ? m_child : 0; }

    // The reader program: beside the program, as the build puts it there.
    static QString program();
    // Another reader program; empty goes back to the usual one.
    static void setProgram(const QString &path);

private:
    bool start();
    void stop();
    // Sends the header and what `sendPicture` sends after it, and takes the answer.
    template <typename SendPicture>
    QrReading exchange(const QrReaderHeader &header, int limitMs, SendPicture sendPicture);

    QByteArray m_program;
    pid_t m_child = -1;
    int m_socket = -1;
};

} // namespace presentation
