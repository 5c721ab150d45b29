// The sounds the host plays from beside the program: the call tones and one notification
// sound per choice of the sound setting. A missing one would play nothing without any error.
#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

struct WaveHead
{
    bool riff = false;
    quint16 format = 0;
    quint16 channels = 0;
    quint32 rate = 0;
    quint16 bits = 0;
    quint32 dataBytes = 0;
    qint64 fileBytes = 0;
};

WaveHead readHead(const QString &path)
{
    WaveHead head;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return head;
    const QByteArray bytes = file.readAll();
    head.fileBytes = bytes.size();
    if (bytes.size() < 44)
        return head;
    head.riff
        = bytes.startsWith("RIFF") && bytes.mid(8, 8) == "WAVEfmt " && bytes.mid(36, 4) == "data";
    QDataStream in(bytes);
    in.setByteOrder(QDataStream::LittleEndian);
    in.skipRawData(20);
    quint32 byteRate = 0;
    quint16 align = 0;
    in >> head.format >> head.channels >> head.rate >> byteRate >> align >> head.bits;
    in.skipRawData(4);
    in >> head.dataBytes;
    return head;
}

} // namespace

TEST(SoundAssets, EverySoundLiesBesideTheProgramAsPlainPcm)
{
    const QString folder = QFileInfo(QStringLiteral(VESK_PROGRAM)).absolutePath()
        + QStringLiteral("/assets/sounds/");
    const char *const names[] = {"notification_calm", "notification_classic", "notification_loud",
        "incoming", "ringback", "reconnecting", "connected", "busy", "failed", "ended", "mic_on",
        "mic_off", "video_on", "video_off"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const WaveHead head = readHead(folder + QString::fromLatin1(name) + ".wav");
        ASSERT_TRUE(head.riff);
        EXPECT_EQ(head.format, 1); // PCM
        EXPECT_EQ(head.channels, 1);
        EXPECT_EQ(head.bits, 16);
        EXPECT_GT(head.rate, 8000u);
        EXPECT_GT(head.dataBytes, 0u);
        EXPECT_EQ(qint64(head.dataBytes) + 44, head.fileBytes);
        // Short enough to be a notice, not a song.
        EXPECT_LT(head.dataBytes / (head.rate * 2.0), 4.0);
    }
}
