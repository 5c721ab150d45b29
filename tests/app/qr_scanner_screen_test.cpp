// The scanner page on a computer without a camera: a picture file, the clipboard's picture or
// text and the pasted text each reach the scanner and answer once; what cannot be read says why,
// and a picture that is costly to read never holds the window. The reader process behind it:
// stopped at its limit, never dumped, bounded in memory, one for a scanner's frames.

#include "core/presentation/qr_codes.h"
#include "core/presentation/qr_reader.h"
#include "core/presentation/qr_scanner.h"
#include "costly_gif.h"
#include "hostile_pictures.h"
#include "qml_scene.h"
#include "turn_watch.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <functional>
#include <qcoro/qcorotimer.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using app_testing::QmlScene;
using presentation::QrReader;
using presentation::QrReading;
using presentation::QrScanner;

namespace {

const QByteArray kPage = R"(
import QtQuick
import Vesk.Presentation
QrScannerScreen { titleText: "QR-код компьютера" }
)";

const QString kCode = QStringLiteral("vesk-link:v2:abc:def:ghi");

QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A BMP header that claims a picture far larger than any screenshot, with no pixels after it
// (within what the toolkit's reader still reports a size for).
QByteArray hugeBmpHeader()
{
    QByteArray bytes(54, '\0');
    const auto put32 = [&bytes](int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xff);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, 62);
    put32(10, 62);
    put32(14, 40);
    put32(18, 10'000);
    put32(22, 10'000);
    bytes[26] = 1;
    bytes[28] = 1;
    return bytes;
}

// The clipboard as the program reads it: this content, or a failure.
void clipboardHolds(std::optional<QrScanner::ClipboardContent> content, int *reads = nullptr)
{
    QrScanner::setClipboardReader([content, reads]() -> QCoro::Task<QrScanner::ClipboardContent> {
        if (reads)
            ++*reads;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (!content)
            throw std::runtime_error("refused");
        co_return *content;
    });
}

QrScanner::ClipboardContent clipboardPicture(QByteArray bytes)
{
    QrScanner::ClipboardContent content;
    content.picture = std::move(bytes);
    return content;
}

QrScanner::ClipboardContent clipboardText(QString text)
{
    QrScanner::ClipboardContent content;
    content.text = std::move(text);
    return content;
}

// QR codes side by side, two pixels a module, over the whole picture: each costs the reader
// little, together they cost it minutes.
QImage tiledCodes(int side)
{
    const QImage tile = presentation::qrImage(kCode, 2).convertToFormat(QImage::Format_RGB32);
    QImage picture(side, side, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    for (int y = 0; y < side; y += tile.height())
        for (int x = 0; x < side; x += tile.width())
            painter.drawImage(x, y, tile);
    return picture;
}

QString commOf(const QString &pid)
{
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// This process's children that read pictures, reaped or not: a reader process, or a copy of this
// program made to read.
std::set<pid_t> readerChildren()
{
    const QString self = commOf(QStringLiteral("self"));
    std::set<pid_t> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (after.size() < 2 || after[1].toInt() != ::getpid())
            continue;
        const QString name = commOf(entry);
        if (name == QLatin1String("vesk_qr_reader") || name == self)
            found.insert(pid);
    }
    return found;
}

QrScanner *scannerOf(QmlScene &scene)
{
    return scene.root()->findChild<QrScanner *>(QStringLiteral("qrScanner"));
}

QString problemOf(QmlScene &scene)
{
    scene.settleLayout();
    return scene.item("scannerProblem")->property("text").toString();
}

// The file the user picks in the page's own dialog, from the listed folder.
void pickFile(QmlScene &scene, const QString &folder, const QString &name)
{
    auto *files = scene.root()->findChild<QObject *>(QStringLiteral("scannerFiles"));
    ASSERT_TRUE(files);
    files->setProperty("folder", QUrl::fromLocalFile(folder));
    scene.click(scene.item("scannerOpenFile"));
    // The list's rows have no object parent: they are found in the visual tree.
    const std::function<QQuickItem *(QQuickItem *)> listed = [&](QQuickItem *from) {
        for (QQuickItem *child : from->childItems()) {
            if (child->objectName() == QLatin1String("filePickerEntry")
                && child->property("fileName").toString() == name && child->isVisible())
                return child;
            if (auto *found = listed(child))
                return found;
        }
        return static_cast<QQuickItem *>(nullptr);
    };
    QQuickItem *entry = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        scene.settleLayout();
        entry = listed(scene.window().contentItem());
        return entry != nullptr;
    }));
    scene.click(entry);
    scene.click(scene.item("filePickerOpen"));
}

QColor backgroundOf(QmlScene &scene)
{
    auto *background = scene.root()->property("background").value<QQuickItem *>();
    return background ? background->property("color").value<QColor>() : QColor();
}

QColor themeBackground(QmlScene &scene)
{
    QQmlComponent theme(&scene.engine());
    theme.setData(
        "import QtQuick\nimport Vesk.Presentation\nQtObject { property color c: Theme.background }",
        QUrl("qrc:/test/ThemeColour.qml"));
    std::unique_ptr<QObject> object(theme.create());
    return object ? object->property("c").value<QColor>() : QColor(Qt::magenta);
}

} // namespace

// Every road without a camera ends in the same answer, once; the page stands on the theme's
// background under the common title bar.
TEST(QrScannerScreen, ReadsAPictureFileTheClipboardsPictureOrThePastedText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(presentation::qrImage(kCode, 6).save(dir.filePath("code.png")));
    int reads = 0;

    const struct
    {
        const char *why;
        std::function<void(QmlScene &)> road;
        QString answer;
    } roads[] = {
        {"a saved screenshot of the code",
            [&](QmlScene &scene) { pickFile(scene, dir.path(), QStringLiteral("code.png")); },
            kCode},
        {"the clipboard's picture",
            [&](QmlScene &scene) {
                clipboardHolds(clipboardPicture(png(presentation::qrImage(kCode, 6))), &reads);
                scene.click(scene.item("scannerPasteImage"));
            },
            kCode},
        {"the code's text copied on the other device",
            [&](QmlScene &scene) {
                clipboardHolds(clipboardText(QStringLiteral("\n") + kCode + " "), &reads);
                scene.click(scene.item("scannerPasteImage"));
            },
            kCode},
        {"the pasted text, trimmed",
            [](QmlScene &scene) {
                scene.type(scene.item("scannerText"), QStringLiteral("  ") + kCode + " ");
                scene.click(scene.item("scannerTextSubmit"));
            },
            kCode},
    };
    for (const auto &r : roads) {
        SCOPED_TRACE(r.why);
        QmlScene scene(kPage, {420, 700});
        ASSERT_TRUE(scene.root());
        EXPECT_EQ(backgroundOf(scene), themeBackground(scene));
        ASSERT_TRUE(scene.item("scannerBack"));
        EXPECT_TRUE(scene.item("scannerBack")->isVisible());
        QSignalSpy answered(scene.root(), SIGNAL(answered(QString)));
        r.road(scene);
        ASSERT_TRUE(spinUntil([&] { return answered.size() > 0; }))
            << problemOf(scene).toStdString();
        EXPECT_EQ(answered[0][0].toString(), r.answer);
        // Answered: nothing else is taken.
        EXPECT_FALSE(scannerOf(scene)->offerText(QStringLiteral("другой")));
        EXPECT_EQ(answered.size(), 1);
        if (&r == roads)
            scene.screenshot(QStringLiteral("qr_scanner_no_camera"));
    }
    EXPECT_EQ(reads, 2);
}

TEST(QrScannerScreen, SaysWhyAPictureOrTextGaveNoCode)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage blank(200, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    ASSERT_TRUE(blank.save(dir.filePath("blank.png")));
    for (const auto &[name, bytes] : {std::pair {"notes.png", QByteArray("not a picture")},
             std::pair {"huge.bmp", hugeBmpHeader()}}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const auto fromFile = [&](const char *name) {
        return [&dir, name](QrScanner &scanner) {
            scanner.offerFile(QUrl::fromLocalFile(dir.filePath(name)));
        };
    };
    const auto fromClipboard = [](std::optional<QrScanner::ClipboardContent> content) {
        return [content](QrScanner &scanner) {
            clipboardHolds(content);
            scanner.offerClipboard();
        };
    };
    const struct
    {
        const char *why;
        std::function<void(QrScanner &)> offer;
        QString problem;
    } cases[] = {
        {"a picture without a code", fromFile("blank.png"),
            QStringLiteral("На изображении не найден QR-код.")},
        {"a file that is no picture", fromFile("notes.png"),
            QStringLiteral("Не удалось открыть изображение.")},
        {"a picture too large to decode", fromFile("huge.bmp"),
            QStringLiteral("Изображение слишком большое.")},
        {"a file that is gone", fromFile("gone.png"),
            QStringLiteral("Не удалось открыть изображение.")},
        {"nothing on the clipboard", fromClipboard(QrScanner::ClipboardContent()),
            QStringLiteral("В буфере обмена нет изображения.")},
        {"only spaces on the clipboard", fromClipboard(clipboardText(QStringLiteral(" \n "))),
            QStringLiteral("В буфере обмена нет изображения.")},
        {"a clipboard text longer than any code",
            fromClipboard(clipboardText(QString(QrScanner::kMaxTextLength + 1, 'a'))),
            QStringLiteral("Это не текст QR-кода.")},
        {"a clipboard the host refused", fromClipboard(std::nullopt),
            QStringLiteral("Не удалось прочитать изображение из буфера обмена.")},
        {"the clipboard's picture without a code", fromClipboard(clipboardPicture(png(blank))),
            QStringLiteral("На изображении не найден QR-код.")},
        {"only spaces pasted", [](QrScanner &scanner) { scanner.offerText(QStringLiteral("   ")); },
            QStringLiteral("Вставьте текст кода.")},
        {"a text longer than any code",
            [](QrScanner &scanner) {
                scanner.offerText(QString(QrScanner::kMaxTextLength + 1, 'a'));
            },
            QStringLiteral("Это не текст QR-кода.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QmlScene scene(kPage, {420, 700});
        QSignalSpy answered(scene.root(), SIGNAL(answered(QString)));
        c.offer(*scannerOf(scene));
        EXPECT_TRUE(spinUntil([&] { return problemOf(scene) == c.problem; }))
            << problemOf(scene).toStdString();
        EXPECT_TRUE(scene.item("scannerProblem")->isVisible());
        EXPECT_TRUE(answered.isEmpty());
        EXPECT_FALSE(scannerOf(scene)->answered());
        // Typing the code's text instead puts the old problem away.
        scene.type(scene.item("scannerText"), QStringLiteral("x"));
        EXPECT_FALSE(scene.item("scannerProblem")->isVisible());
    }
}

// A picture of many codes, or one whose small file takes many seconds to decode, is stopped at
// the time limit, its decoding included: the page says why, its picture buttons wait meanwhile,
// the window's thread never stalls, and the code's text still answers afterwards.
TEST(QrScannerScreen, APictureCostlyToReadIsStoppedWhileTheWindowTurns)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray tiled = png(tiledCodes(2000));
    ASSERT_LT(tiled.size(), 64 * 1024);
    // About ten seconds of decoding in a file of a megabyte.
    const QByteArray slowToDecode = costlyGif(1'000'000);
    for (const auto &[name, bytes] :
        {std::pair {"tiled.png", tiled}, std::pair {"slow.gif", slowToDecode}}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const auto fromFile = [&](const char *name) {
        return [&dir, name](QrScanner &scanner) {
            EXPECT_TRUE(scanner.offerFile(QUrl::fromLocalFile(dir.filePath(name))));
        };
    };
    const auto fromClipboard = [](QByteArray bytes) {
        return [bytes](QrScanner &scanner) {
            clipboardHolds(clipboardPicture(bytes));
            scanner.offerClipboard();
        };
    };
    const struct
    {
        const char *why;
        std::function<void(QrScanner &)> offer;
    } cases[] = {
        {"a picture file", fromFile("tiled.png")},
        {"the clipboard's picture", fromClipboard(tiled)},
        {"a picture file slow to decode", fromFile("slow.gif")},
        {"the clipboard's picture slow to decode", fromClipboard(slowToDecode)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QmlScene scene(kPage, {420, 700});
        QSignalSpy answered(scene.root(), SIGNAL(answered(QString)));
        auto &scanner = *scannerOf(scene);
        QElapsedTimer clock;
        clock.start();
        TurnWatch watch;
        c.offer(scanner);
        ASSERT_TRUE(spinUntil([&] { return scanner.busy(); }, std::chrono::seconds(1)));
        scene.settleLayout();
        EXPECT_FALSE(scene.item("scannerOpenFile")->isEnabled());
        EXPECT_FALSE(scene.item("scannerPasteImage")->isEnabled());
        EXPECT_FALSE(scanner.offerFile(QUrl::fromLocalFile(dir.filePath("tiled.png"))));
        ASSERT_TRUE(spinUntil([&] { return !problemOf(scene).isEmpty() || !answered.isEmpty(); },
            std::chrono::milliseconds(presentation::kQrReadLimitMs + 3000)));
        EXPECT_LT(clock.elapsed(), presentation::kQrReadLimitMs + 2000);
        // Under the sanitizers the fork that starts the reading copies the page tables of their
        // shadow memory, seconds during which every thread that touches memory waits: there
        // only a frozen window is caught.
        const bool sanitized = testSlowdown() > 1;
        EXPECT_LT(watch.longestGap(), sanitized ? 4000 : 250);
        if (answered.isEmpty()) {
            EXPECT_EQ(problemOf(scene),
                QStringLiteral("Изображение слишком сложное. Обрежьте его до QR-кода."));
        }
        EXPECT_FALSE(scanner.busy());
        scene.settleLayout();
        EXPECT_TRUE(scene.item("scannerPasteImage")->isEnabled());
        if (&c == cases)
            scene.screenshot(QStringLiteral("qr_scanner_too_complex"));
        EXPECT_TRUE(scanner.offerText(kCode) || !answered.isEmpty());
        EXPECT_EQ(answered.size(), 1);
    }
}

// The reader cannot be interrupted: at the limit its process is killed and reaped, and the next
// reading starts another.
TEST(QrReader, AReadingPastItsLimitIsStoppedAndLeavesNoProcess)
{
    const QImage tiled = tiledCodes(2000);
    ASSERT_TRUE(readerChildren().empty());
    for (const int limitMs : {0, 300}) {
        SCOPED_TRACE(limitMs);
        QElapsedTimer clock;
        clock.start();
        const auto reading = presentation::readQrCodeWithin(tiled, limitMs);
        EXPECT_EQ(reading.outcome, QrReading::Outcome::tooSlow);
        EXPECT_LT(clock.elapsed(), limitMs + 1000 * testSlowdown());
        EXPECT_TRUE(readerChildren().empty());
    }
    QrReader reader;
    EXPECT_EQ(reader.read(tiled, 300).outcome, QrReading::Outcome::tooSlow);
    EXPECT_EQ(reader.process(), 0);
    EXPECT_TRUE(readerChildren().empty());
    const auto after = reader.read(presentation::qrImage(kCode, 4), presentation::kQrReadLimitMs);
    EXPECT_EQ(after.outcome, QrReading::Outcome::found);
    EXPECT_EQ(after.text, kCode);
}

// The reader process as it runs, past its start: its limits and status lines.
struct ReaderProcess
{
    QString program;
    QString limits;
    QString status;
    bool dumpable = true;
};

ReaderProcess processOf(const QrReader &reader)
{
    ReaderProcess process;
    const QString at = QStringLiteral("/proc/%1/").arg(reader.process());
    process.program = QFileInfo(at + QStringLiteral("exe")).canonicalFilePath();
    QFile limits(at + QStringLiteral("limits"));
    if (limits.open(QIODevice::ReadOnly))
        process.limits = QString::fromUtf8(limits.readAll());
    QFile status(at + QStringLiteral("status"));
    if (status.open(QIODevice::ReadOnly))
        process.status = QString::fromUtf8(status.readAll());
    struct stat memory
    {
    };
    // The memory of a process that may not be dumped belongs to root.
    process.dumpable = ::stat((at + QStringLiteral("mem")).toUtf8().constData(), &memory) != 0
        || memory.st_uid != 0;
    return process;
}

QString lineOf(const QString &text, const QString &name)
{
    const auto lines = text.split(u'\n').filter(name);
    return lines.size() == 1 ? lines[0].simplified() : QString();
}

// The peak of the process's resident memory, in bytes.
qint64 peakOf(const ReaderProcess &process)
{
    const QString line = lineOf(process.status, QStringLiteral("VmHWM:"));
    return line.section(u' ', 1, 1).toLongLong() * 1024;
}

// The picture may hold a secret: whatever limit this program runs under, the process reading it
// leaves no core dump, and (for a user other than root) no other process of the user may read
// its memory; nor may it take more memory than its bound. The limits are the reader program's
// own from its start, read here once it has answered.
TEST(QrReader, TheReadingProcessLeavesNoCoreDump)
{
    rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &own), 0);
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
    QrReader reader;
    const auto reading = reader.read(presentation::qrImage(kCode, 4), presentation::kQrReadLimitMs);
    const auto process = processOf(reader);
    ::setrlimit(RLIMIT_CORE, &own);
    EXPECT_EQ(reading.outcome, QrReading::Outcome::found);
    ASSERT_GT(reader.process(), 0);
    EXPECT_EQ(process.program, QFileInfo(QrReader::program()).canonicalFilePath());
    EXPECT_EQ(lineOf(process.limits, QStringLiteral("Max core file size")),
        QStringLiteral("Max core file size 0 0 bytes"))
        << process.limits.toStdString();
    if (presentation::readerDataLimit() > 0) {
        EXPECT_EQ(lineOf(process.limits, QStringLiteral("Max data size")),
            QStringLiteral("Max data size %1 %1 bytes").arg(presentation::readerDataLimit()))
            << process.limits.toStdString();
    }
    if (::getuid() != 0) {
        EXPECT_FALSE(process.dumpable);
    }
}

// Small files whose headers ask the decoders for hundreds of megabytes: the reader refuses those
// its reckoning finds too costly from the header alone and decodes the rest within its bound.
TEST(QrReader, APictureAskingForMuchMemoryStaysWithinTheReadersBound)
{
    const struct
    {
        const char *why;
        QByteArray bytes;
        bool refused;
    } cases[] = {
        {"a progressive CMYK JPEG header of 6324x6324", progressiveCmykJpeg(6324), true},
        {"a 16-bit grey PNG of 6324x6324", deepGreyPng(6324), true},
        {"a BMP header of 6324x6324 without its pixels", bmpHeader(6324), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_LT(c.bytes.size(), 100 * 1024);
        QrReader reader;
        // Time enough for the decoding: memory is the question here.
        const auto reading = reader.readEncoded(c.bytes, 20'000);
        if (c.refused) {
            EXPECT_EQ(reading.outcome, QrReading::Outcome::tooLarge);
        } else {
            EXPECT_TRUE(reading.outcome == QrReading::Outcome::none
                || reading.outcome == QrReading::Outcome::unreadable)
                << int(reading.outcome);
        }
        // Answered, the reader is still there to be looked at.
        ASSERT_GT(reader.process(), 0);
        const auto process = processOf(reader);
        // Where the checkers' shadow memory counts as the reader's own, only the answers tell.
        if (presentation::readerDataLimit() > 0) {
            EXPECT_LE(peakOf(process), presentation::readerDataLimit())
                << process.status.toStdString();
            if (c.refused) {
                EXPECT_LT(peakOf(process), 64LL << 20) << "refused before decoding";
            }
        }
    }
    // The scanner says so in its own words.
    QmlScene scene(kPage, {420, 700});
    clipboardHolds(clipboardPicture(progressiveCmykJpeg(6324)));
    scannerOf(scene)->offerClipboard();
    EXPECT_TRUE(spinUntil([&] {
        return problemOf(scene) == QStringLiteral("Изображение слишком большое.");
    })) << problemOf(scene).toStdString();
}

// The camera's frames go to one reader process that lives as long as the scanner does.
TEST(QrReader, AScannersFramesShareOneProcess)
{
    QImage blank(640, 480, QImage::Format_RGB32);
    blank.fill(Qt::white);
    std::set<pid_t> seen;
    {
        QrScanner scanner;
        QSignalSpy answered(&scanner, &QrScanner::detected);
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            ASSERT_TRUE(spinUntil([&] { return scanner.offer(blank); }));
            // Taken again once this one is read.
            ASSERT_TRUE(spinUntil([&] { return scanner.offer(blank); }));
            const auto children = readerChildren();
            seen.insert(children.begin(), children.end());
            EXPECT_EQ(children.size(), 1u);
        }
        EXPECT_EQ(seen.size(), 1u);
        ASSERT_TRUE(spinUntil([&] { return scanner.offer(presentation::qrImage(kCode, 4)); }));
        ASSERT_TRUE(spinUntil([&] { return !answered.isEmpty(); }));
        EXPECT_EQ(answered[0][0].toString(), kCode);
        EXPECT_EQ(readerChildren(), seen);
    }
    EXPECT_TRUE(spinUntil([] { return readerChildren().empty(); }));
}

// A reader that cannot be started or breaks down is a failure of its own, not a picture without
// a code.
TEST(QrReader, AReaderThatCannotRunSaysSo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(presentation::qrImage(kCode, 6).save(dir.filePath("code.png")));
    const struct
    {
        const char *why;
        QString program;
    } cases[] = {
        {"no reader program", dir.filePath("missing")},
        {"a reader that leaves at once", QStringLiteral("/bin/true")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QrReader::setProgram(c.program);
        EXPECT_EQ(presentation::readQrCodeWithin(presentation::qrImage(kCode, 4)).outcome,
            QrReading::Outcome::failed);
        EXPECT_EQ(presentation::readQrCode(presentation::qrImage(kCode, 4)), std::nullopt);
        QmlScene scene(kPage, {420, 700});
        scannerOf(scene)->offerFile(QUrl::fromLocalFile(dir.filePath("code.png")));
        EXPECT_TRUE(spinUntil([&] {
            return problemOf(scene)
                == QStringLiteral("Не удалось распознать изображение. Повторите попытку.");
        })) << problemOf(scene).toStdString();
        QrReader::setProgram({});
    }
    EXPECT_TRUE(readerChildren().empty());
}
