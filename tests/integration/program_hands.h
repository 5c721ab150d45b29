#pragma once

// The user's hands and eyes inside a run of the whole program (this test's binary in the role of
// the program): find items of the window by objectName, click, type, wait a bounded time,
// take pictures; and the files through which two runs at the same time wait for each other.

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

class QQuickItem;
class QQuickWindow;

namespace program_test {

QQuickWindow *programWindow();
// The named item, when it is shown.
QQuickItem *find(const char *name);
// The first shown item whose name starts with prefix.
QQuickItem *findStarting(const QString &prefix);
// A shown item of that name whose text is exactly text.
QQuickItem *findText(const char *name, const QString &text);
// A shown button of no name (a list's choice, a menu's entry) whose text is exactly text.
QQuickItem *findButton(const QString &text);
// The named item or dialog is shown and done moving in.
bool settled(const char *name);
// Every shown item.
QList<QQuickItem *> allShown();

QCoro::Task<void> pause(int ms);
// Waits (bounded) until the named item or dialog is shown and nothing slides or fades in.
QCoro::Task<bool> waitFor(const char *name, int seconds = 20);
// The same, spinning the event loop in place: the two-profile road is plain functions (its
// first form, coroutines nested four deep, resumed a lost frame under GCC 12 and QCoro 0.8).
bool seen(const char *name, int seconds = 20);
// Spins (bounded) until check holds; says what it waited for when it never did.
bool until(const std::function<bool()> &check, const char *what, int seconds = 20);

void click(const char *name);
void clickItem(QQuickItem *item);
// What has the keyboard, with the items it sits in: said when typed text went elsewhere.
QString keyboardOwner();
// Types text key by key into whatever has the keyboard, without a click first.
void typeKeys(const QString &text, int pauseMs = 0);
// Clicks the named field and types text into it key by key.
// `pauseMs` between keys types at a person's pace.
void type(const char *name, const QString &text, int pauseMs = 0);
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Opens the named combo box and clicks its entry `label`, as a user picks from the list.
bool choose(const char *comboName, const QString &label);

// One picture of the window as it is, "<prefix>_<name>.png" in the screenshot folder.
void shot(const QString &name, const QString &prefix = QStringLiteral("program"));
// Pictures of the screen at the narrow and the wide window and, narrow, at the largest text
// size; the window and the text size are put back afterwards.
void shots(const QString &name, const QString &prefix = QStringLiteral("pair"));
// Sets the frame's text scale as the settings' choice does (the choice itself is walked in the
// one-profile road, which also checks that it lands here).
void setTextScale(double scale);
double textScale();

// What the program logged in this run under a category ("app.calls"), oldest first; the run's
// message handler hands every line to noteLogged.
QStringList logged(const QString &category);
void noteLogged(const QString &category, const QString &text);

// Clicks one of a call's round buttons, first moving the pointer over the named screen as a user
// does when the running call has hidden them, and waiting until they are back in full.
bool pressControl(const char *name, const char *screenName);

// Steps of the chat road, each waiting a bounded time and saying what it missed.
// The home's line of the only contact, refreshing now and then as the user would.
QQuickItem *contactLine(int seconds = 30);
// Opens the chat with the only contact and waits for its title.
bool opensChat(const QString &title);
// Types text into the composer, sends it and sees it in the chat.
bool sends(const QString &text);
// The chat shows a message of exactly this text.
bool arrives(const QString &text, int seconds = 30);
// A photo bubble of the open chat shows its picture, downloaded with a tap when it offers that.
bool photoShown(int seconds = 30);

// Runs at the same time: each marks the steps it has done in the shared folder and waits for
// the others'; a run that fails marks that, so the others stop waiting at once.
class Road
{
public:
    // who: this run's name; other: the other run's.
    Road(QString who, QString other);
    // A road among several runs: everyone but who is waited for.
    static Road among(QString who, const QStringList &everyone);
    void mark(const QString &step) const;
    // Every other run marked step (false at once when one failed).
    bool await(const QString &step, int seconds = 60) const;
    // When the (first) other marked `step`, in ms since the epoch (the runs share one clock);
    // 0: never.
    qint64 markedAt(const QString &step) const;
    void failed() const { mark(QStringLiteral("failed")); }
    // A step that carries something for the other run (a picture, a code), and what the (first)
    // other's carried; empty when it did not.
    void note(const QString &step, const QByteArray &content) const;
    QByteArray noted(const QString &step) const;
    QString who() const { return m_who; }

private:
    QString path(const QString &who, const QString &step) const;
    QString m_directory;
    QString m_who;
    QStringList m_others;
};

// Registers through the registration screen, goes on without a PIN and sees the empty home;
// pictures of the steps unless prefix is empty.
bool registers(
    QString who, QString nickname, QString name, QString prefix = QStringLiteral("pair"));

// On the user search (opened from the home when it is not open): finds nickname, asks with the
// greeting and sees the request sent; pictures of the steps when shotPrefix is given.
bool requestsContact(
    const QString &nickname, const QString &greeting, const QString &shotPrefix = QString());

// The two-profile road's runs, by phase name; true when everything was seen as expected.
bool drivePair(const QString &phase);
bool isPairPhase(const QString &phase);
// The call between the two: Alice calls, Bob answers and turns his camera on, Alice hangs up.
bool aliceCalls(const Road &road);
bool bobAnswers(const Road &road);
// The call screen's hands: its model and phase (none while it is not shown), its phase reached,
// the named video tile drawing frames.
QObject *callScreenModel();
QString callPhase();
bool callReaches(const QString &phase, int seconds = 30);
bool callTileDraws(const char *tile);
// Bob's runs after his keychain lost the history key's entries.
bool bobResetsHistory();
bool findsAfterReset();

// The idle benchmark's runs (program_idle.cpp), by phase name.
bool driveIdle(const QString &phase);
bool isIdlePhase(const QString &phase);

// The call that moves onto the media unit (program_sfu_move.cpp), by phase name.
bool driveMove(const QString &phase);
bool isMovePhase(const QString &phase);

// The call whose callee's program restarts mid-call (program_call_restart.cpp), by phase name.
bool driveRestart(const QString &phase);
bool isRestartPhase(const QString &phase);

// The linking road's runs (program_link.cpp), by phase name.
bool driveLink(const QString &phase);
bool isLinkPhase(const QString &phase);

// The fast writers' runs (program_burst.cpp), by phase name.
bool driveBurst(const QString &phase);
bool isBurstPhase(const QString &phase);

// The group call road's runs (program_group_call.cpp), by phase name.
bool driveGroup(const QString &phase);
bool isGroupPhase(const QString &phase);

} // namespace program_test
