#include "program_hands.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMap>
#include <QMutex>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <qcoro/qcorotimer.h>

namespace program_test {

namespace {

constexpr QSize kNarrow {480, 800};
constexpr QSize kWide {1100, 760};
constexpr double kLargestText = 1.3; // "Очень крупный"

// A wait for what should come: a slower build (the sanitized one) stretches it as it stretches the
// run's own limit.
int stretched(int seconds)
{
    return seconds * std::max(1, qEnvironmentVariableIntValue("VESK_TEST_SLOWDOWN"));
}

bool shown(QQuickItem *item)
{
    return item && item->isVisible() && item->window();
}

// Everything of the window: its items by their visual tree (list delegates have no object
// parent) and its other objects (dialogs) by the object tree.
QList<QObject *> everything(QQuickWindow *window)
{
    QList<QObject *> all;
    QList<QQuickItem *> pending {window->contentItem()};
    for (qsizetype i = 0; i < pending.size() && i < 200000; ++i) {
        all << pending[i];
        pending << pending[i]->childItems();
    }
    for (QObject *object : window->findChildren<QObject *>()) {
        if (!qobject_cast<QQuickItem *>(object))
            all << object;
    }
    return all;
}

QList<QQuickItem *> shownItems(const std::function<bool(const QString &)> &fits)
{
    QList<QQuickItem *> found;
    if (QQuickWindow *window = programWindow()) {
        for (QObject *object : everything(window)) {
            auto *item = qobject_cast<QQuickItem *>(object);
            if (item && fits(item->objectName()) && shown(item))
                found << item;
        }
    }
    return found;
}

// Scrolls the page that holds `item` until it is in view, as a user would.
void reveal(QQuickItem *item)
{
    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable"))
            continue;
        auto *content = up->property("contentItem").value<QQuickItem *>();
        if (!content)
            return;
        const QPointF at = item->mapToItem(content, QPointF(0, 0));
        // A list's header sits above its origin: the content starts at originY, not 0.
        const qreal origin = up->property("originY").toReal();
        const qreal most = origin + std::max<qreal>(0, content->height() - up->height());
        up->setProperty("contentY", std::clamp<qreal>(at.y() - up->height() / 2, origin, most));
        QCoreApplication::processEvents();
        return;
    }
}

// Runs a line of QML in the frame's own context, where its imports are.
QVariant evaluate(const QString &line)
{
    QQuickWindow *window = programWindow();
    QObject *frame = window ? window->findChild<QObject *>(QStringLiteral("zemaroApp")) : nullptr;
    QQmlContext *context = frame ? qmlContext(frame) : nullptr;
    if (!context)
        return {};
    QQmlExpression expression(context, frame, line);
    const QVariant value = expression.evaluate();
    if (expression.hasError())
        std::fprintf(stderr, "%s\n", qPrintable(expression.error().toString()));
    return value;
}

} // namespace

QQuickWindow *programWindow()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (auto *quick = qobject_cast<QQuickWindow *>(window); quick && quick->isVisible())
            return quick;
    }
    return nullptr;
}

QQuickItem *find(const char *name)
{
    const QString wanted = QString::fromLatin1(name);
    const auto found = shownItems([&](const QString &n) { return n == wanted; });
    return found.isEmpty() ? nullptr : found.front();
}

QQuickItem *findStarting(const QString &prefix)
{
    const auto found = shownItems([&](const QString &n) { return n.startsWith(prefix); });
    return found.isEmpty() ? nullptr : found.front();
}

QQuickItem *findText(const char *name, const QString &text)
{
    const QString wanted = QString::fromLatin1(name);
    for (QQuickItem *item : shownItems([&](const QString &n) { return n == wanted; })) {
        QString shown = item->property("text").toString();
        // A rich text item is found by what it shows, not by its markup.
        if (item->property("textFormat").toInt() == Qt::RichText)
            shown = QTextDocumentFragment::fromHtml(shown).toPlainText();
        if (shown == text)
            return item;
    }
    return nullptr;
}

QQuickItem *findButton(const QString &text)
{
    for (QQuickItem *item : shownItems([](const QString &n) { return n.isEmpty(); })) {
        if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == text
            && item->width() > 0)
            return item;
    }
    return nullptr;
}

QList<QQuickItem *> allShown()
{
    return shownItems([](const QString &) { return true; });
}

QCoro::Task<void> pause(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Shown and done moving: an item or a dialog (which is no item), with no page sliding in and no
// dialog fading in.
bool settled(const char *name)
{
    QQuickWindow *window = programWindow();
    if (!window)
        return false;
    bool any = false;
    for (QObject *target : everything(window)) {
        if (target->objectName() != QLatin1String(name))
            continue;
        if (!target->property("visible").toBool())
            continue;
        if (target->property("opened").isValid() && !target->property("opened").toBool())
            continue;
        any = true;
    }
    auto *navigator = window->findChild<QQuickItem *>(QStringLiteral("navigator"));
    return any && (!navigator || !navigator->property("busy").toBool());
}

QCoro::Task<bool> waitFor(const char *name, int seconds)
{
    for (int i = 0; i < stretched(seconds) * 20; ++i) {
        if (settled(name))
            co_return true;
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(50);
        co_await timer;
    }
    std::fprintf(stderr, "never shown: %s\n", name);
    co_return false;
}

bool seen(const char *name, int seconds)
{
    if (QTest::qWaitFor([name] { return settled(name); }, stretched(seconds) * 1000))
        return true;
    std::fprintf(stderr, "never shown: %s\n", name);
    return false;
}

namespace {

// Lines come from any thread that logs.
QMutex g_logLock;

QMap<QString, QStringList> &logLines()
{
    static QMap<QString, QStringList> lines;
    return lines;
}

} // namespace

QStringList logged(const QString &category)
{
    const QMutexLocker locked(&g_logLock);
    return logLines().value(category);
}

void noteLogged(const QString &category, const QString &text)
{
    const QMutexLocker locked(&g_logLock);
    // Bounded: a run logs far less, and a runaway loop must not eat the memory.
    auto &lines = logLines()[category];
    if (lines.size() < 10000)
        lines << text;
}

bool until(const std::function<bool()> &check, const char *what, int seconds)
{
    if (QTest::qWaitFor(check, stretched(seconds) * 1000))
        return true;
    std::fprintf(stderr, "never seen: %s\n", what);
    return false;
}

void clickItem(QQuickItem *item)
{
    reveal(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, {}, centre.toPoint());
}

void click(const char *name)
{
    QQuickItem *item = find(name);
    if (!item) {
        std::fprintf(stderr, "cannot click: %s\n", name);
        return;
    }
    clickItem(item);
}

void type(const char *name, const QString &text, int pauseMs)
{
    click(name);
    typeKeys(text, pauseMs);
}

QString keyboardOwner()
{
    QQuickWindow *window = programWindow();
    if (!window)
        return QStringLiteral("no window");
    QStringList chain;
    for (QQuickItem *item = window->activeFocusItem(); item && chain.size() < 8;
         item = item->parentItem())
        chain << QStringLiteral("%1(%2)").arg(
            QString::fromLatin1(item->metaObject()->className()), item->objectName());
    return chain.isEmpty() ? QStringLiteral("nothing (window active: %1)").arg(window->isActive())
                           : chain.join(QStringLiteral(" < "));
}

void typeKeys(const QString &text, int pauseMs)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(programWindow(), &press);
        QCoreApplication::sendEvent(programWindow(), &release);
        if (pauseMs > 0)
            QTest::qWait(pauseMs);
    }
}

void press(int key, Qt::KeyboardModifiers modifiers)
{
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(programWindow(), &down);
    QCoreApplication::sendEvent(programWindow(), &up);
}

bool choose(const char *comboName, const QString &label)
{
    QQuickItem *combo = find(comboName);
    if (!combo) {
        std::fprintf(stderr, "cannot open: %s\n", comboName);
        return false;
    }
    clickItem(combo);
    // The list opens as a popup over the window; its entries have no names, only their texts.
    QQuickItem *entry = nullptr;
    if (!until(
            [&] {
                auto *popup = combo->property("popup").value<QObject *>();
                entry = findButton(label);
                return popup && popup->property("opened").toBool() && entry;
            },
            "the combo box's list", 5))
        return false;
    clickItem(entry);
    return until([combo, label] { return combo->property("displayText").toString() == label; },
        "the choice taken", 5);
}

void shot(const QString &name, const QString &prefix)
{
    // VESK_SCREENSHOT_DIR in the environment puts the pictures where a reviewer wants them.
    const QString folder = qEnvironmentVariable("VESK_SCREENSHOT_DIR", VESK_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    if (QQuickWindow *window = programWindow()) {
        window->grabWindow().save(
            QDir(folder).filePath(QStringLiteral("%1_%2.png").arg(prefix, name)));
    }
}

void setTextScale(double scale)
{
    evaluate(QStringLiteral("Theme.textScale = %1").arg(scale));
}

double textScale()
{
    return evaluate(QStringLiteral("Theme.textScale")).toDouble();
}

namespace {

// What a picture of the window waits for after a change of its size or text size.
struct Shown
{
    bool chat = false;
    bool photo = false;
    // Something open over the page (a dialog, the photo compose page) keeps it where it is.
    bool covered = false;
};

bool overlayShows()
{
    for (QQuickItem *layer : programWindow()->contentItem()->childItems()) {
        if (!layer->inherits("QQuickOverlay"))
            continue;
        for (QQuickItem *shown : layer->childItems()) {
            if (shown->isVisible())
                return true;
        }
    }
    return false;
}

Shown shownNow()
{
    return {find("chatScreen") != nullptr, find("photoThumbnailOpen") != nullptr, overlayShows()};
}

bool insidePane(QQuickItem *item)
{
    for (QQuickItem *up = item; up; up = up->parentItem()) {
        if (up->objectName() == QLatin1String("conversationPane"))
            return true;
    }
    return false;
}

// The window has followed the change: no page is moving; a chat open before is open again where
// this width puts it (the pane beside the list when wide, a page of its own when narrow) and has
// loaded, with no progress showing; a photo shown before is shown again.
bool caughtUp(const Shown &before)
{
    QQuickWindow *window = programWindow();
    auto *navigator = window->findChild<QQuickItem *>(QStringLiteral("navigator"));
    if (navigator && navigator->property("busy").toBool())
        return false;
    if (before.chat) {
        QQuickItem *chat = find("chatScreen");
        auto *model = chat ? chat->property("screenModel").value<QObject *>() : nullptr;
        const QVariantMap state = model ? model->property("chat").toMap() : QVariantMap();
        if (!state.value(QStringLiteral("loaded")).toBool()
            || state.value(QStringLiteral("showProgress")).toBool())
            return false;
        const bool wide = window->width() >= 900;
        if (!before.covered && insidePane(chat) != wide)
            return false;
    }
    return !before.photo || find("photoThumbnailOpen");
}

// Waits for the state, not for time; then lets the frames that follow run (a drawn symbol of a
// new screen shows in the frame after its first).
void catchUp(const Shown &before, const QString &what)
{
    until([&] { return caughtUp(before); }, qPrintable(what), 20);
    for (int frame = 0; frame < 3; ++frame) {
        QCoreApplication::processEvents();
        (void)programWindow()->grabWindow();
    }
}

} // namespace

void shots(const QString &name, const QString &prefix)
{
    QQuickWindow *window = programWindow();
    if (!window)
        return;
    const QSize size = window->size();
    const double scale = textScale();
    const Shown before = shownNow();
    window->resize(kNarrow);
    catchUp(before, name + QStringLiteral(": the narrow window's layout"));
    shot(name + QStringLiteral("_narrow"), prefix);
    setTextScale(kLargestText);
    catchUp(before, name + QStringLiteral(": the largest text's layout"));
    shot(name + QStringLiteral("_narrow_largest_text"), prefix);
    setTextScale(scale);
    window->resize(kWide);
    catchUp(before, name + QStringLiteral(": the wide window's layout"));
    shot(name + QStringLiteral("_wide"), prefix);
    window->resize(size);
    catchUp(before, name + QStringLiteral(": the window as it was"));
}

bool pressControl(const char *name, const char *screenName)
{
    // What the user sees of the button: its own opacity times that of everything it sits in.
    const auto visibleOpacity = [](QQuickItem *item) {
        qreal opacity = 1;
        for (; item; item = item->parentItem())
            opacity *= item->opacity();
        return opacity;
    };
    // The pointer moves on every look, so the controls do not hide again before the click.
    int moves = 0;
    const bool shown = until(
        [&] {
            if (QQuickItem *screen = find(screenName)) {
                const QPointF point = screen->mapToScene(
                    QPointF(screen->width() / 2 + (++moves % 2) * 10, screen->height() / 3));
                QTest::mouseMove(screen->window(), point.toPoint());
            }
            QQuickItem *button = find(name);
            return button && button->isEnabled() && visibleOpacity(button) > 0.99;
        },
        name, 10);
    if (!shown)
        return false;
    // The controls slide back a moment longer than they fade; a click lands once that is over.
    QTest::qWait(300);
    if (!find(name))
        return false; // gone meanwhile: the call moved on
    click(name);
    return true;
}

QQuickItem *contactLine(int seconds)
{
    for (int i = 0; i < seconds; ++i) {
        if (QQuickItem *line = findStarting(QStringLiteral("contactLine-")))
            return line;
        if (i % 3 == 2)
            click("refreshContacts");
        QTest::qWait(1000);
    }
    std::fprintf(stderr, "never listed: the contact\n");
    return nullptr;
}

bool opensChat(const QString &title)
{
    QQuickItem *line = contactLine();
    if (!line)
        return false;
    clickItem(line);
    if (!seen("chatScreen"))
        return false;
    return until(
        [title] { return findText("chatTitle", title) != nullptr; }, "the chat's title", 10);
}

bool sends(const QString &text)
{
    // The composer has the keyboard since the chat opened: no click first.
    typeKeys(text);
    if (!findText("composerInput", text)) {
        std::fprintf(stderr, "the typed text did not reach the composer; the keyboard is at %s\n",
            qPrintable(keyboardOwner()));
        return false;
    }
    click("composerSend");
    return until(
        [text] { return findText("messageText", text) != nullptr; }, "the sent message", 10);
}

bool arrives(const QString &text, int seconds)
{
    return until([text] { return findText("messageText", text) != nullptr; },
        "the message arriving", seconds);
}

bool photoShown(int seconds)
{
    bool tapped = false;
    return until(
        [&tapped] {
            if (find("photoThumbnailOpen"))
                return true;
            // "↓ 120 КБ": the user taps to fetch it, once; a retry after a failure likewise.
            QQuickItem *action = find("photoThumbnailAction");
            if (action && action->isEnabled() && !tapped) {
                clickItem(action);
                tapped = true;
            }
            return false;
        },
        "the photo in its bubble", seconds);
}

Road::Road(QString who, QString other)
    : m_directory(qEnvironmentVariable("VESK_ROAD_DIR"))
    , m_who(std::move(who))
    , m_others {std::move(other)}
{ }

Road Road::among(QString who, const QStringList &everyone)
{
    Road road(who, QString());
    road.m_others = everyone;
    road.m_others.removeAll(who);
    return road;
}

QString Road::path(const QString &who, const QString &step) const
{
    return QDir(m_directory).filePath(who + QLatin1Char('.') + step);
}

void Road::mark(const QString &step) const
{
    QFile file(path(m_who, step));
    if (!file.open(QIODevice::WriteOnly))
        std::fprintf(stderr, "cannot mark %s\n", qPrintable(file.fileName()));
}

bool Road::await(const QString &step, int seconds) const
{
    const auto missing = [&] {
        return std::find_if(m_others.begin(), m_others.end(),
            [&](const QString &other) { return !QFile::exists(path(other, step)); });
    };
    const auto anyFailed = [&] {
        return std::any_of(m_others.begin(), m_others.end(), [&](const QString &other) {
            return QFile::exists(path(other, QStringLiteral("failed")));
        });
    };
    const bool came = QTest::qWaitFor(
        [&] { return missing() == m_others.end() || anyFailed(); }, stretched(seconds) * 1000);
    const auto late = missing();
    if (late == m_others.end())
        return true;
    std::fprintf(stderr, "%s: %s.%s never came%s\n", qPrintable(m_who), qPrintable(*late),
        qPrintable(step), came ? " (a run failed)" : "");
    return false;
}

void Road::note(const QString &step, const QByteArray &content) const
{
    // Written beside and moved into place, so the other run never reads half of it.
    const QString target = path(m_who, step);
    QFile file(target + QStringLiteral(".part"));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        std::fprintf(stderr, "cannot note %s\n", qPrintable(target));
        return;
    }
    file.close();
    QFile::rename(file.fileName(), target);
}

QByteArray Road::noted(const QString &step) const
{
    QFile file(path(m_others.value(0), step));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 Road::markedAt(const QString &step) const
{
    const QFileInfo mark(path(m_others.value(0), step));
    return mark.exists() ? mark.lastModified().toMSecsSinceEpoch() : 0;
}

} // namespace program_test
