// The group call screens' view-models over a scripted controller: what the overlay shows, the
// title and status by phase, the tiles with their names, states and pictures, the grid, the
// invite panel's rules and answers, and the picker's choice.
#include "features/calls/group/screens/group_call_invite_model.h"
#include "features/calls/group/screens/group_call_overlay_model.h"
#include "features/calls/group/screens/group_call_picker_model.h"
#include "group_call_fakes.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

// Members are built in the order they are declared, so port and context must stay above overlay,
// which takes both.
struct Models
{
    std::shared_ptr<FakeGroupPort> port = std::make_shared<FakeGroupPort>();
    std::shared_ptr<FakeGroupContext> context = std::make_shared<FakeGroupContext>();
    GroupCallOverlayModel overlay {port, context};

    QVariantMap tile(const std::string &id) { return overlay.tile(QString::fromStdString(id)); }
};

// Lets a coroutine that waited on a latch run to its end before the checks. There are several
// rounds because handling one event may queue the next.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

TEST(GroupCallOverlayModel, ShowsTheFirstLayerWhoseRuleHolds)
{
    struct Case
    {
        const char *name;
        bool pair;
        bool session;
        bool ringing;
        bool curtain;
        bool unlocked;
        bool invitePanel;
        CallPhase phase;
        const char *view;
    };
    // The rows set the rules against each other. A moved pair hides even a ringing call with a
    // session. The curtain hides a call while unlocked, yet the banner of a locked ring shows
    // through it. A session alone shows nothing while locked.
    const Case cases[] = {
        {"moved one-to-one pair", true, true, true, false, true, false, CallPhase::active, "none"},
        {"ringing while locked", false, false, true, true, false, false, CallPhase::active,
            "banner"},
        {"nothing at all", false, false, false, false, true, false, CallPhase::active, "none"},
        {"curtain over a call", false, true, true, true, true, false, CallPhase::active, "none"},
        {"locked with a session", false, true, false, false, false, false, CallPhase::active,
            "none"},
        {"running call", false, true, false, false, true, false, CallPhase::active, "call"},
        {"invite panel", false, true, false, false, true, true, CallPhase::active, "invite"},
        {"invite panel while ringing here", false, true, false, false, true, true,
            CallPhase::incoming, "call"},
        {"invite panel once ended", false, true, false, false, true, true, CallPhase::ended,
            "call"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Models m;
        m.port->pair = c.pair;
        m.port->ringingId = c.ringing
            ? std::optional<std::string>("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d")
            : std::nullopt;
        m.context->curtainShown = c.curtain;
        m.context->isUnlocked = c.unlocked;
        // The panel opens from a running call; the phase under test comes after.
        m.port->set(groupSession(CallPhase::active, {kBob}));
        if (c.invitePanel)
            m.overlay.openInvitePanel();
        // This session has the same group id as the one the panel was opened in, so the panel
        // counts as open still, and the phase alone decides: active gives invite, incoming and
        // ended give call.
        if (c.session) {
            auto session = groupSession(c.phase, {kBob});
            m.port->set(session);
        } else {
            m.port->set(std::nullopt);
        }
        // The curtain and lock flags were written without a signal; this announces them.
        m.context->update();
        EXPECT_EQ(m.overlay.view(), QString::fromLatin1(c.view));
    }
}

TEST(GroupCallOverlayModel, TitleAndStatusFollowThePhase)
{
    struct Case
    {
        const char *name;
        CallPhase phase;
        bool video;
        std::optional<std::string> message;
        bool connected;
        bool failed;
        const char *title;
        const char *status;
        bool shownFailed; // drawn as an error
    };
    // The phase is looked at first. An ended call shows its message, or a fixed text without one.
    // An incoming call passes over its message and counts the participants: the own account, Bob
    // and Carol make three. Later on it matters whether anybody is in connected, so one keyed
    // person changes the text even in the connecting phase.
    const Case cases[] = {
        {"ended by a failure", CallPhase::ended, false, std::string("Нет связи с сервером."), false,
            true, "Групповой звонок", "Нет связи с сервером.", true},
        {"ended as the room ended", CallPhase::ended, false,
            std::string("Групповой звонок завершён."), false, false, "Групповой звонок",
            "Групповой звонок завершён.", false},
        {"ended plainly", CallPhase::ended, true, std::nullopt, false, false,
            "Групповой видеозвонок", "Звонок завершён", false},
        {"ringing here", CallPhase::incoming, false, std::string("Камера недоступна."), false,
            false, "Групповой звонок", "Входящий звонок · 3 участника", false},
        {"preparing", CallPhase::preparing, true, std::nullopt, false, false,
            "Групповой видеозвонок", "Подготовка звонка…", false},
        {"ringing the others", CallPhase::ringing, false, std::nullopt, false, false,
            "Групповой звонок", "Ожидание участников…", false},
        {"running, nobody keyed", CallPhase::active, false, std::nullopt, false, false,
            "Групповой звонок", "Ожидание участников…", false},
        {"running, one keyed", CallPhase::connecting, false, std::nullopt, true, false,
            "Групповой звонок", "Соединение защищено сквозным шифрованием", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Models m;
        auto session = groupSession(c.phase, {kBob, kCarol});
        session.video = c.video;
        session.message = c.message;
        session.failed = c.failed;
        if (c.connected)
            session.connected = {kBob};
        m.port->set(session);
        EXPECT_EQ(m.overlay.title(), QString::fromUtf8(c.title));
        EXPECT_EQ(m.overlay.statusText(), QString::fromUtf8(c.status));
        EXPECT_EQ(m.overlay.failed(), c.shownFailed);
    }
}

// With members present the tiles come from them, minus who left and minus repeats: of four entries
// Carol drops out, and the second Bob adds nothing, which leaves three tiles. The same three are
// what canAdd holds against the limit of four.
TEST(GroupCallOverlayModel, TilesLeaveOutWhoLeftAndFallBackToTheRosterWithoutMembers)
{
    Models m;
    auto session = groupSession(CallPhase::active, {kBob, kCarol, kDave});
    // Index 0 is the own account and 1 is Bob, so this is Carol.
    session.members[2].status = "left";
    session.members.push_back({kBob, "joined"}); // a repeated member counts once
    m.port->set(session);
    EXPECT_EQ(m.overlay.tileIds(),
        (QStringList {QString::fromStdString(kOwnId), QString::fromStdString(kBob),
            QString::fromStdString(kDave)}));
    EXPECT_EQ(m.overlay.statusText(), "Ожидание участников…");
    // Three present: one more may come.
    EXPECT_TRUE(m.overlay.canAdd());
    // An id without a tile gives an empty map, not a half-filled one.
    EXPECT_TRUE(m.tile(kCarol).isEmpty());

    // With the members gone nothing says any more that Carol left, so all four participants get a
    // tile and the call has no room.
    session.members.clear();
    m.port->set(session);
    EXPECT_EQ(m.overlay.tileIds().size(), 4);
    EXPECT_FALSE(m.overlay.canAdd());
}

// A name from the session wins over the contact's, then comes the contact's display name, then the
// nickname, and last a general word for someone unknown. The own tile keeps its fixed name even
// without an entry in the session. The status goes from invited through connecting to connected,
// where verified picks one of two texts; the own tile has none.
TEST(GroupCallOverlayModel, EachTileNamesItsPersonAndTheirConnection)
{
    Models m;
    auto session = groupSession(CallPhase::active, {kBob, kCarol, kDave});
    session.names[kBob] = "<b>Боб</b>"; // drawn as typed
    session.names.erase(kOwnId);
    // Bob and Carol are both connected and only Bob is verified, which gives the two security code
    // texts side by side.
    session.connected = {kBob, kCarol};
    session.verified = {kBob};
    // Index 3 is Dave, after the own account, Bob and Carol.
    session.members[3].status = "invited";
    // This id is in neither the session's names nor the contacts, so its tile has to do without a
    // name and a nickname.
    session.participants.push_back("7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e");
    session.members.push_back({"7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e", "joined"});
    m.port->set(session);
    struct Case
    {
        std::string id;
        const char *name;
        const char *status;
        const char *nickname;
    };
    const Case cases[] = {
        {kOwnId, "Вы", "", "alice"},
        {kBob, "<b>Боб</b>", "Код безопасности сверен", "bob"},
        {kCarol, "carol", "Код безопасности не сверен", "carol"},
        // A display name of white space is no name.
        {kDave, "dave", "Приглашён", "dave"},
        {"7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e", "Участник", "Подключение…", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto tile = m.tile(c.id);
        EXPECT_EQ(tile["name"].toString(), QString::fromUtf8(c.name));
        EXPECT_EQ(tile["status"].toString(), QString::fromUtf8(c.status));
        EXPECT_EQ(tile["nickname"].toString(), QString::fromUtf8(c.nickname));
        EXPECT_EQ(tile["own"].toBool(), c.id == kOwnId);
    }
    // The profile's own display name travels in a separate key, since name holds the fixed word
    // for the own account.
    EXPECT_EQ(m.tile(kOwnId)["displayName"].toString(), "Алиса");
}

TEST(GroupCallOverlayModel, PicturesShowOnlyWhileTheCallRunsAndTheOwnOnlyWithTheCamera)
{
    struct Case
    {
        const char *name;
        CallPhase phase;
        bool camera;
        bool ownShown;
        bool otherShown;
    };
    const Case cases[] = {
        {"running, camera on", CallPhase::active, true, true, true},
        // The local stream may still exist after the camera went off.
        {"running, camera off", CallPhase::active, false, false, true},
        {"ringing here", CallPhase::incoming, true, false, false},
        {"ended", CallPhase::ended, true, false, false},
        {"connecting", CallPhase::connecting, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Models m;
        // Both streams and the mirror flag are there in each case, so only the phase and the
        // camera flag can take a picture away.
        m.port->local = std::make_shared<FakeVideoStream>();
        m.port->remote[kBob] = std::make_shared<FakeVideoStream>();
        m.port->mirrored = true;
        auto session = groupSession(c.phase, {kBob, kCarol});
        session.camera = c.camera;
        m.port->set(session);
        const auto own = m.tile(kOwnId);
        const auto bob = m.tile(kBob);
        EXPECT_EQ(own["showVideo"].toBool(), c.ownShown);
        // A hidden picture must also hand out no stream, and the mirror key must be false with it
        // although the port still reports mirrored.
        EXPECT_EQ(own["stream"].value<QObject *>() != nullptr, c.ownShown);
        EXPECT_EQ(own["mirror"].toBool(), c.ownShown);
        EXPECT_EQ(bob["showVideo"].toBool(), c.otherShown);
        EXPECT_FALSE(bob["mirror"].toBool()); // others are never mirrored
        EXPECT_FALSE(m.tile(kCarol)["showVideo"].toBool()); // no stream
    }
}

TEST(GroupCallOverlayModel, ANewStreamGetsANewVideoKeyAndTheTilesStayWhileTheIdsDo)
{
    Models m;
    // The stream has to be in place before set, because writing the map emits nothing and set is
    // what makes the model look again.
    m.port->remote[kBob] = std::make_shared<FakeVideoStream>();
    m.port->set(groupSession(CallPhase::active, {kBob}));
    // The spy starts after the first session, so it counts only what changes from here on.
    QSignalSpy tiles(&m.overlay, &GroupCallOverlayModel::tilesChanged);
    const QString first = m.tile(kBob)["videoKey"].toString();
    // The same person gets another stream object while the list of ids stays as it was.
    m.port->remote[kBob] = std::make_shared<FakeVideoStream>();
    m.port->set(groupSession(CallPhase::active, {kBob}));
    EXPECT_NE(m.tile(kBob)["videoKey"].toString(), first);
    EXPECT_TRUE(m.tile(kBob)["videoKey"].toString().startsWith(QString::fromStdString(kBob)));
    // Only the picture behind an id changed, so the list of ids must not be announced again. The
    // third person below does change the list and gives exactly one signal.
    EXPECT_EQ(tiles.count(), 0);
    m.port->set(groupSession(CallPhase::active, {kBob, kCarol}));
    EXPECT_EQ(tiles.count(), 1);
}

TEST(GroupCallOverlayModel, TheGridTakesTwoColumnsForMoreThanTwoOrAWideOrLandscapeArea)
{
    struct Case
    {
        int count;
        qreal width;
        qreal height;
        int columns;
        qreal tileHeight;
    };
    // One or two people get a single column while the area is narrower than 500 and higher than
    // wide. The rows are count / columns rounded up, with a gap of 10 between them: three people
    // in two columns need two rows, so a height of 420 gives (420 - 10) / 2 = 205. At a height of
    // 5 the same sum is negative, and the result is held at 1.
    const Case cases[] = {
        {2, 336, 420, 1, 205}, // two in a narrow portrait area: one column
        {3, 336, 420, 2, 205}, // three: two columns, two rows
        {4, 336, 420, 2, 205}, {2, 499, 500, 1, 245}, {2, 500, 800, 2, 800}, // wide enough
        {2, 400, 400, 2, 400}, // not higher than wide
        {1, 300, 600, 1, 600}, {4, 336, 5, 2, 1}, // never below 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.width) + "x"
            + std::to_string(c.height));
        // The computed columns are passed on, since the tile height depends on how many rows they
        // leave.
        const int columns = GroupCallOverlayModel::columns(c.count, c.width, c.height);
        EXPECT_EQ(columns, c.columns);
        EXPECT_DOUBLE_EQ(
            GroupCallOverlayModel::tileHeight(c.count, columns, c.height), c.tileHeight);
    }
}

TEST(GroupCallOverlayModel, AddingIsOfferedOnlyBelowFourWithoutInvitationAndOnceReady)
{
    struct Case
    {
        const char *name;
        int others;
        bool inviting;
        CallPhase phase;
        bool canAdd;
    };
    // The number of others leaves out the own account, so 2 means three present. Ringing the
    // others already counts as ready; preparing does not.
    const Case cases[] = {
        {"three present", 2, false, CallPhase::active, true},
        {"four present", 3, false, CallPhase::active, false},
        {"an invitation is being sent", 1, true, CallPhase::active, false},
        {"preparing", 1, false, CallPhase::preparing, false},
        {"still ringing the others", 1, false, CallPhase::ringing, true},
    };
    const std::string others[] = {kBob, kCarol, kDave};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Models m;
        // The braces copy a range of the array: with others = 2 the session gets Bob and Carol.
        auto session = groupSession(c.phase, {others, others + c.others});
        session.inviting = c.inviting;
        m.port->set(session);
        EXPECT_EQ(m.overlay.canAdd(), c.canAdd);
        // Opening goes by the same rule as the button: where canAdd is false the request is
        // ignored and the panel stays shut.
        m.overlay.openInvitePanel();
        EXPECT_EQ(m.overlay.invitePanelOpen(), c.canAdd);
    }
}

TEST(GroupCallOverlayModel, TheInvitePanelClosesByItsActionAndStartsAnewWithTheNextCall)
{
    Models m;
    m.port->set(groupSession(CallPhase::active, {kBob}));
    m.overlay.openInvitePanel();
    // The controller's own progress does not close it.
    auto session = groupSession(CallPhase::active, {kBob});
    // A running invitation turns canAdd off, but that may only prevent opening; a panel that is
    // already open has to stay and show the outcome.
    session.inviting = true;
    m.port->set(session);
    EXPECT_EQ(m.overlay.view(), "invite");
    m.overlay.closeInvitePanel();
    EXPECT_EQ(m.overlay.view(), "call");

    m.port->set(groupSession(CallPhase::active, {kBob}));
    m.overlay.openInvitePanel();
    // The call ends with the panel still open. The next session has another group id and must come
    // up as the plain call, without the panel of the earlier one.
    m.port->set(std::nullopt);
    auto next = groupSession(CallPhase::active, {kCarol});
    next.groupId = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
    m.port->set(next);
    EXPECT_EQ(m.overlay.view(), "call");
}

// A contact has to pass two tests: it can message, and it is not in the session's roster. The
// roster counts here and not the members' status, unlike for the tiles and the room left.
TEST(GroupCallInviteModel, ListsContactsThatCanMessageAndAreNotInTheCall)
{
    Models m;
    auto session = groupSession(CallPhase::active, {kBob});
    // A roster participant that left is still not offered again.
    session.participants.push_back(kCarol);
    session.members.push_back({kCarol, "left"});
    m.port->set(session);
    auto &invite = *m.overlay.inviteModel();
    QStringList ids;
    for (const auto &row : invite.rows())
        ids.append(row.toMap()["id"].toString());
    // Bob and Carol are in the roster and Frank cannot message, so Dave and Eve remain, in the
    // contacts' order.
    EXPECT_EQ(ids, (QStringList {QString::fromStdString(kDave), QString::fromStdString(kEve)}));
    // Dave's display name is only spaces, so his row takes the nickname, as his tile does.
    EXPECT_EQ(invite.rows()[0].toMap()["title"].toString(), "dave");
    EXPECT_EQ(invite.rows()[1].toMap()["title"].toString(), "Ева");

    // The contacts are still filled at this point, so the empty rows come from the loading flag
    // and not from an empty list.
    m.context->list.loading = true;
    m.context->update();
    EXPECT_TRUE(invite.loading());
    EXPECT_TRUE(invite.rows().isEmpty());
    // The values are loading, failed and the contacts themselves, in this order.
    m.context->list = {false, true, {}};
    m.context->update();
    EXPECT_TRUE(invite.failed());
    EXPECT_FALSE(invite.loading());

    m.port->set(std::nullopt);
    // The full list is put back, so that the rows can be empty only because there is no call.
    m.context->list = FakeGroupContext().list;
    EXPECT_TRUE(invite.rows().isEmpty());
}

TEST(GroupCallInviteModel, TakesATapOnlyWhenTheCallHasRoomAndNothingIsBeingSent)
{
    struct Case
    {
        const char *name;
        bool session;
        int present;
        bool inviting;
        CallPhase phase;
        bool full;
        bool enabled;
    };
    // full and enabled are two questions. full asks only about places and is also true without a
    // call; enabled also needs a running phase and no invitation under way. With two present an
    // ended call is therefore not full and still takes no tap.
    const Case cases[] = {
        {"three present", true, 3, false, CallPhase::active, false, true},
        {"four present", true, 4, false, CallPhase::active, true, false},
        {"the controller is sending one", true, 2, true, CallPhase::active, false, false},
        {"ended", true, 2, false, CallPhase::ended, false, false},
        {"no call", false, 0, false, CallPhase::active, true, false},
    };
    const std::string others[] = {kBob, kCarol, kDave};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Models m;
        if (c.session) {
            // present includes the own account, which groupSession adds by itself, hence the minus
            // one.
            auto session = groupSession(c.phase, {others, others + (c.present - 1)});
            session.inviting = c.inviting;
            // Who left does not count.
            session.members.push_back({kEve, "left"});
            m.port->set(session);
        }
        auto &invite = *m.overlay.inviteModel();
        EXPECT_EQ(invite.full(), c.full);
        EXPECT_EQ(invite.enabled(), c.enabled);
        // The tap goes straight to the model, past any disabled row, so the refusal has to come
        // from invite itself.
        invite.invite(QString::fromStdString(kEve));
        EXPECT_EQ(m.port->invited.size(), c.enabled ? 1u : 0u);
    }
}

TEST(GroupCallInviteModel, ShowsNothingWhileLockedOrUnderTheCurtain)
{
    struct Case
    {
        bool unlocked;
        bool curtain;
        bool shown;
    };
    // The three cases are unlocked, locked, and unlocked under the curtain; the call itself is the
    // same and has room each time.
    for (const auto &c :
        {Case {true, false, true}, Case {false, false, false}, Case {true, true, false}}) {
        SCOPED_TRACE(std::to_string(c.unlocked) + std::to_string(c.curtain));
        Models m;
        m.context->isUnlocked = c.unlocked;
        m.context->curtainShown = c.curtain;
        m.port->set(groupSession(CallPhase::active, {kBob}));
        EXPECT_EQ(m.overlay.inviteModel()->shown(), c.shown);
        // Hiding the panel is not enough: an invitation asked for while it is hidden must not
        // reach the port either.
        m.overlay.inviteModel()->invite(QString::fromStdString(kCarol));
        EXPECT_EQ(m.port->invited.size(), c.shown ? 1u : 0u);
    }
}

TEST(GroupCallInviteModel, TheAnswerEitherGoesBackToTheCallOrShowsAndFreesTheList)
{
    struct Case
    {
        const char *name;
        std::optional<std::string> answer;
        std::optional<std::string> failure;
        const char *error;
    };
    // A refusal comes back as the returned text and a failure as an exception. Both must end up in
    // errorText with the panel left open; only an empty answer closes it.
    const Case cases[] = {
        {"went through", std::nullopt, std::nullopt, ""},
        {"refused", std::string("Предыдущее приглашение ещё обрабатывается."), std::nullopt,
            "Предыдущее приглашение ещё обрабатывается."},
        {"failed", std::nullopt, std::string("Нет связи с сервером."), "Нет связи с сервером."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Models m;
        m.port->answer = c.answer;
        m.port->failure = c.failure;
        // The gate holds the answer back, which gives the test time to look at the busy state and
        // to try a second tap.
        m.port->inviteGate = std::make_shared<CallLatch>();
        m.port->set(groupSession(CallPhase::active, {kBob}));
        m.overlay.openInvitePanel();
        auto &invite = *m.overlay.inviteModel();
        QSignalSpy closes(&invite, &GroupCallInviteModel::closeRequested);
        invite.invite(QString::fromStdString(kCarol));
        EXPECT_TRUE(invite.busy());
        EXPECT_FALSE(invite.enabled());
        invite.invite(QString::fromStdString(kDave)); // one at a time
        EXPECT_EQ(m.port->invited, std::vector<std::string> {kCarol});
        m.port->inviteGate->open();
        settle();
        EXPECT_FALSE(invite.busy());
        EXPECT_EQ(invite.errorText(), QString::fromUtf8(c.error));
        // On success the model asks once to be closed, and the overlay follows by going from
        // invite back to call. An error asks for nothing, so the text stays in view.
        EXPECT_EQ(closes.count(), c.answer || c.failure ? 0 : 1);
        EXPECT_EQ(m.overlay.view(), c.answer || c.failure ? "invite" : "call");
    }
}

TEST(GroupCallInviteModel, AnAnswerForAPanelThatClosedMeanwhileIsDropped)
{
    Models m;
    // The answer is an error text on purpose: if it reached the new panel, errorText would show
    // it.
    m.port->answer = "Сначала откройте звонок и введите PIN.";
    m.port->inviteGate = std::make_shared<CallLatch>();
    m.port->set(groupSession(CallPhase::active, {kBob}));
    m.overlay.openInvitePanel();
    auto &invite = *m.overlay.inviteModel();
    invite.invite(QString::fromStdString(kCarol));
    m.overlay.closeInvitePanel();
    // The first invitation still waits at the gate here, so the new panel must drop the busy state
    // at once instead of waiting for that answer.
    m.overlay.openInvitePanel(); // a new panel: not busy, no error
    EXPECT_FALSE(invite.busy());
    m.port->inviteGate->open();
    settle();
    EXPECT_TRUE(invite.errorText().isEmpty());
}

TEST(GroupCallPickerModel, ChoosesTwoOrThreeInOrderAndStartsOnce)
{
    Models m;
    // The picker needs no session: it starts a call instead of adding to one.
    GroupCallPickerModel picker {m.port, m.context};
    // Only contacts that can message are offered.
    EXPECT_EQ(picker.rows().size(), 4);
    EXPECT_FALSE(picker.canCall());
    picker.toggle(QString::fromStdString(kEve));
    // call checks the minimum of two itself and does not rely on a disabled button.
    picker.call(); // one is not enough
    EXPECT_TRUE(m.port->started.empty());
    picker.toggle(QString::fromStdString(kBob));
    picker.toggle(QString::fromStdString(kCarol));
    EXPECT_TRUE(picker.canCall());
    // A fourth is not taken, and its row is disabled while the chosen ones are not.
    picker.toggle(QString::fromStdString(kDave));
    // The choice is now Eve, Bob and Carol, which is the most it takes: the own account makes the
    // fourth.
    EXPECT_EQ(picker.chosen().size(), 3);
    for (const auto &row : picker.rows()) {
        const auto map = row.toMap();
        SCOPED_TRACE(map["id"].toString().toStdString());
        EXPECT_EQ(map["enabled"].toBool(), map["checked"].toBool());
    }
    // Taking Bob back closes the gap he leaves: Eve, Carol remain, and Dave is added at the end.
    // The started call must list them in this order, not in the contacts' order.
    picker.toggle(QString::fromStdString(kBob)); // taken back
    picker.toggle(QString::fromStdString(kDave));
    picker.toggle("5f607182-93a4-4b5c-9e4f-5a6b7c8d9eaf"); // cannot message: not offered
    picker.setVideo(true);
    picker.call();
    // The second press must not start another call, which is why started holds one entry below.
    picker.call();
    ASSERT_EQ(m.port->started.size(), 1u);
    EXPECT_EQ(m.port->started[0].first, (std::vector<std::string> {kEve, kCarol, kDave}));
    EXPECT_TRUE(m.port->started[0].second);
}

TEST(GroupCallPickerModel, AContactThatCanNoLongerMessageLeavesTheChoice)
{
    Models m;
    GroupCallPickerModel picker {m.port, m.context};
    picker.toggle(QString::fromStdString(kBob));
    picker.toggle(QString::fromStdString(kCarol));
    // Index 0 is Bob. The flag changes silently, and it is the update that makes the picker look
    // at its choice again.
    m.context->list.list[0].canMessage = false;
    m.context->update();
    EXPECT_EQ(picker.chosen(), QStringList {QString::fromStdString(kCarol)});
    // Carol alone is below the minimum of two, so the loss of a contact can also take the call
    // button away.
    EXPECT_FALSE(picker.canCall());
}

} // namespace
} // namespace calls::test
