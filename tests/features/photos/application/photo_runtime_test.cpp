/*
 * Runs the photo runtime against a fake server, a fake connectivity monitor and a real cache on
 * disk, following a photo from prepare through upload, load, forward, save and deletion. Runtimes
 * made by the fixture share the server but have a cache folder per account and generation, so one
 * account can upload what another must download. Tests steer them through shared fields: `current`
 * ends the session, `chosen` answers the save dialog, and the gateway's `hold` keeps downloads
 * waiting. Cache state is read both through the cache's methods and from the photo, .pin and
 * .upload files. The network policy, export file names and temporary cleanup are checked on their
 * own.
 */
#include "features/photos/application/photo_exporter.h"
#include "features/photos/application/photo_network_policy.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/data/photos_api.h"
#include "features/photos/domain/photo_failure.h"
#include "photo_runtime_fakes.h"
#include "settle.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <qcoro/qcorotimer.h>

namespace photos::test {
namespace {

namespace fs = std::filesystem;

// A closed runtime refuses a new operation with this text, while a download already under way when
// it is stopped ends with kStopped. Tests compare the two to tell a refusal from an interruption.
const char kLocked[] = "Приложение заблокировано. Введите PIN.";
const char kStopped[] = "Загрузка фотографии остановлена.";
const char kAccount[] = "aaaaaaaa-1111-4111-8111-111111111111";
const char kOtherAccount[] = "bbbbbbbb-2222-4222-8222-222222222222";

// Runs a task to its end and hands back its value, rethrowing whatever it threw so that an
// unexpected failure ends the test with the real exception. The constexpr branch is needed because
// a void task has no value to move out.
template <typename T> T result(QCoro::Task<T> task)
{
    auto outcome = settle(std::move(task));
    EXPECT_FALSE(outcome.timedOut);
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

// Turns the end of a task into text that can be compared: the message of a PhotoFailure, "other
// failure" for another exception type, or "succeeded".
template <typename T> std::string failureOf(QCoro::Task<T> task)
{
    auto outcome = settle(std::move(task));
    if (const auto failure = outcome.template failure<PhotoFailure>())
        return failure->message();
    return outcome.error ? "other failure" : "succeeded";
}

class PhotoRuntimeTest : public ::testing::Test
{
protected:
    // Calls with the same account and generation open the same folder, so a later runtime finds
    // what an earlier one stored. `limit` is read once, here, and must be set beforehand.
    // `current` is read through the fixture at each check, so changing it affects runtimes that
    // already exist.
    std::shared_ptr<PhotoRuntime> make(std::string account = kAccount, std::int64_t generation = 1)
    {
        PhotoRuntime::Parts parts;
        parts.cache = std::make_shared<PhotoCache>(
            photoCacheDirectory(chatDirectory(), account, generation), limit);
        parts.crypto = PhotoCrypto::create();
        parts.client = server;
        parts.policy = std::make_shared<PhotoNetworkPolicy>(monitor);
        // Stands in for the save dialog. Each call records the suggested name, which lets a test
        // count dialogs, and answers with `chosen`, where an empty optional means the dialog was
        // cancelled.
        parts.exporter = std::make_shared<PhotoExporter>(
            [this](QString suggested) -> QCoro::Task<std::optional<QString>> {
                suggestions.push_back(suggested);
                auto answer = chosen;
                co_return answer;
            });
        return std::make_shared<PhotoRuntime>(
            std::move(account), generation, std::move(parts), [this] { return current; });
    }
    std::string chatDirectory() const { return temp.path().toStdString(); }
    // Gives the path of a file in the main account's cache whether or not it exists. An empty name
    // leaves a trailing separator, so parent_path() of the result is the generation folder itself:
    // ".../1/" gives ".../1".
    fs::path cacheFile(const std::string &name, std::int64_t generation = 1) const
    {
        return fs::path(photoCacheDirectory(chatDirectory(), kAccount, generation)) / name;
    }

    QTemporaryDir temp;
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<FakeGateway> server = std::make_shared<FakeGateway>();
    std::int64_t limit = PhotoCache::kDefaultMaxBytes;
    bool current = true;
    std::optional<QString> chosen;
    std::vector<QString> suggestions;
};

TEST(PhotoNetworkPolicyTest, FreeConnectionsAllowAutomaticDownload)
{
    using K = ConnectionKind;
    // Downloads are free only when the set is not empty and holds nothing but Wifi and Ethernet.
    // One other kind spoils it, so Wifi with Mobile is refused, and so is an empty set.
    const std::vector<std::pair<std::set<K>, bool>> cases {
        {{K::Wifi}, true},
        {{K::Ethernet}, true},
        {{K::Wifi, K::Ethernet}, true},
        {{K::Mobile}, false},
        {{K::Wifi, K::Mobile}, false},
        {{K::Ethernet, K::Mobile}, false},
        {{K::Wifi, K::None}, false},
        {{K::None}, false},
        {{K::Other}, false},
        {{}, false},
    };
    for (const auto &[kinds, allowed] : cases)
        EXPECT_EQ(PhotoNetworkPolicy::allowsAutomaticDownload(kinds), allowed) << kinds.size();
}

TEST(PhotoNetworkPolicyTest, ReportsOnlyChangesAndAnUnreadableMonitorAsNotFree)
{
    // A monitor that throws when read and announces no changes. The policy must swallow the
    // exception and take the connection as not free.
    class Broken final : public ConnectivityMonitor
    {
    public:
        std::set<ConnectionKind> kinds() const override { throw std::runtime_error("gone"); }
        bool followsChanges() const override { return false; }
    };
    PhotoNetworkPolicy broken(std::make_shared<Broken>());
    EXPECT_FALSE(broken.isWifi());
    QSignalSpy brokenSpy(&broken, &PhotoNetworkPolicy::wifiChanged);
    broken.follow();
    // follow() reports the first state later, from the event loop, and does so even when that
    // state is false.
    ASSERT_TRUE(spinUntil([&] { return brokenSpy.count() == 1; }));
    EXPECT_FALSE(brokenSpy.at(0).at(0).toBool());

    auto monitor = std::make_shared<FakeMonitor>();
    PhotoNetworkPolicy policy(monitor);
    QSignalSpy spy(&policy, &PhotoNetworkPolicy::wifiChanged);
    policy.follow();
    // The first report has to arrive before the monitor changes, or the count below would not be
    // predictable.
    ASSERT_TRUE(spinUntil([&] { return spy.count() == 1; }));
    monitor->set({ConnectionKind::Ethernet});
    monitor->set({ConnectionKind::Mobile});
    monitor->set({ConnectionKind::None});
    monitor->set({ConnectionKind::Wifi});
    // Four changes after the first report give two signals. Ethernet is as free as the state
    // before it, Mobile turns it to false, None is still false, and Wifi turns it to true: true,
    // false, true in all. They are checked without waiting because they are sent within set().
    ASSERT_EQ(spy.count(), 3);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_FALSE(spy.at(1).at(0).toBool());
    EXPECT_TRUE(spy.at(2).at(0).toBool());
}

TEST_F(PhotoRuntimeTest, PreparedPhotoIsPinnedUploadedOnceAndOpensForTheOtherSide)
{
    auto runtime = make();
    const auto descriptor = result(runtime->prepare(pickedJpeg()));
    EXPECT_EQ(descriptor.width(), 640);
    EXPECT_EQ(descriptor.height(), 480);
    EXPECT_TRUE(fs::exists(cacheFile(descriptor.id() + ".pin")));
    EXPECT_TRUE(result(runtime->cache()->needsUpload(descriptor.id())));

    // The first upload clears the mark that the photo still needs sending. The second finds it
    // confirmed and sends nothing.
    result(runtime->upload(descriptor));
    result(runtime->upload(descriptor));
    EXPECT_EQ(server->uploads, 1) << "confirmed less than 12 hours ago";
    EXPECT_FALSE(result(runtime->cache()->needsUpload(descriptor.id())));
    // The server holds only the sealed blob.
    const auto &stored = server->blobs.at(descriptor.id());
    // byteLength is the size of the plain JPEG, and sealing adds 41 bytes: a photo of 50000 bytes
    // is stored as 50041.
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), descriptor.byteLength() + 41);
    EXPECT_EQ(stored[0], 0x01);

    // Another account's runtime (its own empty cache) downloads, opens and caches it.
    auto other = make(kOtherAccount);
    // An automatic load is enough because the fake monitor starts out with a free connection.
    auto plain = result(other->load(descriptor, false));
    ASSERT_TRUE(plain);
    EXPECT_EQ(static_cast<std::int64_t>(plain->size()), descriptor.byteLength());
    EXPECT_NO_THROW(checkJpeg(descriptor, *plain));
    EXPECT_EQ(server->gets, 1);
    EXPECT_TRUE(result(other->load(descriptor, false)));
    EXPECT_EQ(server->gets, 1) << "the second load comes from the cache";
    runtime->close();
    other->close();
}

TEST_F(PhotoRuntimeTest, AClosedRuntimeRefusesEverythingAndSaysSoOnce)
{
    auto runtime = make();
    QSignalSpy closed(runtime.get(), &PhotoRuntime::closed);
    runtime->close();
    // Closing again is allowed and does nothing, so listeners get `closed` once.
    runtime->close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(runtime->isClosed());
    EXPECT_EQ(failureOf(runtime->prepare(pickedJpeg())), kLocked);
    EXPECT_EQ(failureOf(runtime->retain("6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f")), kLocked);
    EXPECT_TRUE(PhotoRuntime::runtimesOf(kAccount).empty());

    // A session that ends under a running runtime closes it at the next check.
    auto second = make();
    QSignalSpy secondClosed(second.get(), &PhotoRuntime::closed);
    current = false;
    // Nothing tells the runtime that the session ended. It finds out here, when isClosed() asks,
    // then closes itself and emits. The refused clearCache() after it adds no second signal.
    EXPECT_TRUE(second->isClosed());
    EXPECT_EQ(failureOf(second->clearCache()), kLocked);
    EXPECT_EQ(secondClosed.count(), 1);
    EXPECT_TRUE(PhotoRuntime::runtimesOf(kAccount).empty());
}

TEST_F(PhotoRuntimeTest, AutomaticLoadsWaitForAFreeConnection)
{
    // The sender belongs to the other account, so the photo is on the server but not in the cache
    // of the runtime under test, which therefore has to download it.
    auto sender = make(kOtherAccount);
    const auto descriptor = result(sender->prepare(pickedJpeg()));
    result(sender->upload(descriptor));
    auto runtime = make();
    monitor->set({ConnectionKind::Mobile});
    // Being held back by the connection is no failure: an automatic load ends with an empty
    // optional and sends no request. Passing true, for a photo the user asked for, ignores the
    // kind of connection.
    EXPECT_EQ(result(runtime->load(descriptor, false)), std::nullopt);
    EXPECT_EQ(server->gets, 0);
    EXPECT_TRUE(result(runtime->load(descriptor, true)));
    EXPECT_EQ(server->gets, 1);
}

TEST_F(PhotoRuntimeTest, LosingWifiStopsOnlyAutomaticDownloads)
{
    auto sender = make(kOtherAccount);
    const auto descriptor = result(sender->prepare(pickedJpeg()));
    result(sender->upload(descriptor));
    auto runtime = make();
    QSignalSpy wifi(runtime.get(), &PhotoRuntime::wifiChanged);
    // Downloads now stay waiting in the gateway, so both loads are under way when the connection
    // changes.
    server->hold = true;
    auto automatic = runtime->load(descriptor, false);
    auto asked = runtime->load(descriptor, true);
    // Two waiting requests for one photo: a load that was asked for does not join the automatic
    // one, which could be stopped under it.
    ASSERT_TRUE(spinUntil([&] { return server->waiting == 2; }));
    monitor->set({ConnectionKind::Mobile});
    EXPECT_EQ(failureOf(std::move(automatic)), kStopped);
    EXPECT_EQ(server->waiting, 1);
    server->hold = false;
    EXPECT_TRUE(result(std::move(asked)));
    // The runtime passes on the policy's first report as well as the loss of wifi, and the last
    // signal must be the loss.
    ASSERT_GE(wifi.count(), 2);
    EXPECT_FALSE(wifi.last().at(0).toBool());
}

TEST_F(PhotoRuntimeTest, ClosingStopsDownloadsAndDrainsAfterEveryOperationEnded)
{
    auto sender = make(kOtherAccount);
    const auto descriptor = result(sender->prepare(pickedJpeg()));
    result(sender->upload(descriptor));
    auto runtime = make();
    server->hold = true;
    auto download = runtime->load(descriptor, true);
    // A second operation that fails at once does not let `drained` through.
    EXPECT_NE(failureOf(runtime->prepare({1, 2, 3})), "succeeded");
    ASSERT_TRUE(spinUntil([&] { return server->waiting == 1; }));
    // Only the held download counts. The failed prepare() has already left the count.
    EXPECT_EQ(runtime->inFlight(), 1);
    bool drained = false;
    // The runtime and the flag are parameters, not captures. The lambda object is gone at the end
    // of this statement while the coroutine goes on, and parameters are kept in its frame. The
    // flag is a reference, so `drained` has to outlive the waiter.
    auto waiter = [](std::shared_ptr<PhotoRuntime> runtime, bool &flag) -> QCoro::Task<void> {
        co_await runtime->drained();
        flag = true;
    }(runtime, drained);
    QCoreApplication::processEvents();
    EXPECT_FALSE(drained);
    EXPECT_EQ(PhotoRuntime::runtimesOf(kAccount).size(), 1u);
    runtime->close();
    // A closed runtime stays listed until its last operation has ended. One with nothing under way
    // leaves the list at once.
    EXPECT_EQ(PhotoRuntime::runtimesOf(kAccount).size(), 1u) << "still draining";
    EXPECT_EQ(failureOf(std::move(download)), kStopped);
    ASSERT_TRUE(spinUntil([&] { return drained; }));
    EXPECT_TRUE(PhotoRuntime::runtimesOf(kAccount).empty());
    EXPECT_TRUE(settle(std::move(waiter)).succeeded());
}

TEST_F(PhotoRuntimeTest, ADamagedCachedPhotoIsFetchedAgainOnlyWhenAskedFor)
{
    auto sender = make(kOtherAccount);
    const auto descriptor = result(sender->prepare(pickedJpeg()));
    result(sender->upload(descriptor));
    const auto good = server->blobs.at(descriptor.id());
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned);
        auto runtime = make();
        // Both rounds use the same folder, so the copy left by the first must go before the
        // damaged one is put in.
        result(runtime->cache()->clearAll());
        auto damaged = good;
        // Flipping the bits of one byte is enough for the blob to be refused when it is opened.
        // The server's copy stays good.
        damaged[30] ^= 0xff;
        PhotoPutOptions options;
        options.pinned = pinned;
        result(runtime->cache()->put(descriptor.id(), damaged, options));
        // An automatic load reports the damage and does not go to the server, although the
        // connection is free and a good copy is there.
        EXPECT_EQ(
            failureOf(runtime->load(descriptor, false)), "Зашифрованная фотография повреждена.");
        // When asked for, the photo comes from the server in both rounds, even if the pinned
        // damaged copy must stay in the cache.
        EXPECT_TRUE(result(runtime->load(descriptor, true)));
        // Replaced only when nothing else depends on the cached copy.
        EXPECT_EQ(*result(runtime->cache()->get(descriptor.id())), pinned ? damaged : good);
        if (pinned)
            result(runtime->release(descriptor.id()));
        runtime->close();
    }
}

TEST_F(PhotoRuntimeTest, ForwardingMakesAnIndependentPendingCopy)
{
    auto runtime = make();
    const auto original = result(runtime->prepare(pickedJpeg(800, 600)));
    // The copy gets an id and a key of its own but the same picture, so the two can be uploaded
    // and released independently. It starts like a freshly prepared photo: pinned and waiting for
    // upload.
    const auto copy = result(runtime->prepareForward(original));
    EXPECT_NE(copy.id(), original.id());
    EXPECT_NE(copy.key(), original.key());
    EXPECT_EQ(copy.width(), original.width());
    EXPECT_EQ(copy.height(), original.height());
    EXPECT_EQ(copy.byteLength(), original.byteLength());
    EXPECT_TRUE(fs::exists(cacheFile(copy.id() + ".pin")));
    EXPECT_TRUE(result(runtime->cache()->needsUpload(copy.id())));
    EXPECT_EQ(*result(runtime->load(original, false)), *result(runtime->load(copy, false)));

    // A well-formed id that is neither in the cache nor on the server, so there is nothing to copy
    // from.
    auto unknown = PhotoDescriptor("6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", original.key(),
        original.width(), original.height(), original.byteLength());
    EXPECT_EQ(failureOf(runtime->prepareForward(unknown)), "Фотография больше недоступна.");
}

TEST_F(PhotoRuntimeTest, UploadRefusesAMissingOrWrongSizedPreparedPhoto)
{
    auto runtime = make();
    const auto descriptor = result(runtime->prepare(pickedJpeg()));
    // Same id, a stated length the cached blob does not have.
    const PhotoDescriptor longer(descriptor.id(), descriptor.key(), descriptor.width(),
        descriptor.height(), descriptor.byteLength() + 1);
    // The sealed blob has byteLength + 41 bytes, while this descriptor calls for one more. The
    // mismatch is caught before anything is sent.
    EXPECT_EQ(failureOf(runtime->upload(longer)), "Фотография повреждена.");
    // Only the blob is removed. The mark that it needs uploading stays, which is why the photo
    // still counts as unsent at the end.
    fs::remove(cacheFile(descriptor.id()));
    EXPECT_EQ(failureOf(runtime->upload(descriptor)),
        "Подготовленная фотография не найдена. Выберите её заново.");
    EXPECT_EQ(server->uploads, 0);
    EXPECT_TRUE(result(runtime->cache()->needsUpload(descriptor.id()))) << "tried again later";
}

TEST_F(PhotoRuntimeTest, PinsFollowThePendingMessagesAndTheLimitEvicts)
{
    // Large enough that no photo is evicted before the limit is lowered below.
    limit = 500LL * 1048576;
    auto runtime = make();
    std::vector<PhotoDescriptor> photos;
    // Widths of 320, 321 and 322 make three different pictures.
    for (int i = 0; i < 3; ++i)
        photos.push_back(result(runtime->prepare(pickedJpeg(320 + i, 240))));
    const auto pin = [&](int i) { return fs::exists(cacheFile(photos[i].id() + ".pin")); };
    // The list is taken as the full set of pending photos: those in it keep their pins and the
    // others lose them.
    result(runtime->reconcilePending({photos[1].id()}));
    EXPECT_FALSE(pin(0));
    EXPECT_TRUE(pin(1));
    EXPECT_FALSE(pin(2));
    result(runtime->retain(photos[2].id()));
    EXPECT_TRUE(pin(2));
    // Release ends the wait for upload too, so the .upload mark goes together with the pin.
    result(runtime->release(photos[1].id()));
    EXPECT_FALSE(pin(1));
    EXPECT_FALSE(fs::exists(cacheFile(photos[1].id() + ".upload")));
    // A limit smaller than every photo keeps only the pinned one.
    result(runtime->setCacheLimit(1));
    EXPECT_FALSE(fs::exists(cacheFile(photos[0].id())));
    EXPECT_FALSE(fs::exists(cacheFile(photos[1].id())));
    EXPECT_TRUE(fs::exists(cacheFile(photos[2].id())));
}

TEST_F(PhotoRuntimeTest, SavingAsksBeforeLoadingAndBeforeWriting)
{
    auto runtime = make();
    const auto descriptor = result(runtime->prepare(pickedJpeg()));
    const auto target = temp.filePath(QStringLiteral("saved.jpg"));
    int asked = 0;
    // Counts how often save() asks for permission. The lambda is a named local, so its captured
    // reference stays usable for as long as the coroutine runs.
    const auto yes = [&asked]() -> QCoro::Task<bool> {
        ++asked;
        co_return true;
    };
    const auto no = []() -> QCoro::Task<bool> { co_return false; };

    // A refusal at the first question ends the save before a dialog opens, so no name has been
    // suggested yet.
    EXPECT_FALSE(result(runtime->save(descriptor, no)));
    EXPECT_TRUE(suggestions.empty());
    chosen.reset();
    EXPECT_FALSE(result(runtime->save(descriptor, yes))) << "dialog cancelled";
    chosen = target;
    EXPECT_TRUE(result(runtime->save(descriptor, yes)));
    // The total over the cancelled save and the completed one. It exceeds two because save() asks
    // again as it goes along, not just at the start.
    EXPECT_EQ(asked, 5);
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const auto bytes = saved.readAll();
    EXPECT_EQ(*result(runtime->load(descriptor, false)),
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(suggestions.back().startsWith(QStringLiteral("Vesk-")));

    // Locked while the dialog is open: nothing is written.
    QFile::remove(target);
    // The dialogs so far number two, the cancelled one and the completed one. Before the third
    // opens the size is 2 and the session is kept; once it has been answered the size is 3 and the
    // session ends. The callback still says yes, so it is the runtime's own check that prevents
    // the write.
    const auto lockThenYes = [this]() -> QCoro::Task<bool> {
        current = !suggestions.empty() && suggestions.size() < 3;
        co_return true;
    };
    EXPECT_FALSE(result(runtime->save(descriptor, lockThenYes)));
    EXPECT_FALSE(QFile::exists(target));
}

TEST(PhotoExportTest, FileNameIsTheLocalTimeWithLeadingZeros)
{
    // Month, day and time are padded to two digits but the year is not: 6 May 987 gives "9870506".
    const std::vector<std::pair<QDateTime, QString>> cases {
        {QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)), "Vesk-20260102-030405.jpg"},
        {QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)), "Vesk-20261231-235959.jpg"},
        {QDateTime(QDate(987, 5, 6), QTime(0, 0, 0)), "Vesk-9870506-000000.jpg"},
    };
    for (const auto &[time, name] : cases)
        EXPECT_EQ(exportFileName(time), name);
}

TEST_F(PhotoRuntimeTest, DeletingTheCacheClosesRuntimesAndKeepsOtherAccounts)
{
    // Two generations of one account live in separate folders and both must be cleared, while the
    // other account's runtime stays open.
    auto first = make(kAccount, 1);
    auto second = make(kAccount, 2);
    auto other = make(kOtherAccount, 1);
    const auto a = result(first->prepare(pickedJpeg()));
    const auto b = result(second->prepare(pickedJpeg()));
    const auto c = result(other->prepare(pickedJpeg()));
    // A file the cache did not create. It must survive, and it keeps the folder of generation 1 in
    // place.
    std::ofstream(cacheFile("notes.txt")) << "mine";
    // An unfinished write does belong to the cache, so it is removed and the folder of generation
    // 2 can go.
    std::ofstream(cacheFile(b.id() + ".tmp", 2)) << "half";

    // The account becomes part of a path, so text that is not an account id is refused before
    // anything is deleted.
    EXPECT_EQ(failureOf(deletePhotoCache(chatDirectory(), "../x")), "Некорректный аккаунт.");
    result(deletePhotoCache(chatDirectory(), kAccount));
    EXPECT_TRUE(first->isClosed());
    EXPECT_TRUE(second->isClosed());
    EXPECT_FALSE(other->isClosed());
    for (const auto &name : {a.id(), a.id() + ".pin", a.id() + ".upload"})
        EXPECT_FALSE(fs::exists(cacheFile(name, 1))) << name;
    for (const auto &name : {b.id(), b.id() + ".pin", b.id() + ".tmp"})
        EXPECT_FALSE(fs::exists(cacheFile(name, 2))) << name;
    // A folder emptied goes; one holding a file the cache does not own stays, and the account's
    // folder with it.
    EXPECT_TRUE(fs::exists(cacheFile("notes.txt")));
    EXPECT_FALSE(fs::exists(cacheFile("", 2).parent_path()));
    EXPECT_TRUE(result(other->load(c, false)));
    // Nothing stored for an account that never had photos.
    EXPECT_NO_THROW(
        result(deletePhotoCache(chatDirectory(), "cccccccc-3333-4333-8333-333333333333")));
}

// Log-out leaves no folder of the account behind, and follows no link out of it: whatever a
// link names, inside or outside the profile, stays as it was.
TEST_F(PhotoRuntimeTest, DeletingTheCacheRemovesTheAccountsFoldersWithoutFollowingLinks)
{
    // The path ends in "<account>/1/". The first parent_path() drops the trailing separator and
    // the second the generation.
    const fs::path accountFolder = cacheFile("", 1).parent_path().parent_path();
    const fs::path photosFolder = accountFolder.parent_path();
    QTemporaryDir outsideDir;
    const fs::path outside = outsideDir.path().toStdString();
    // Shaped like the id of a cached photo, and the folder "3" like a generation, so both would be
    // deleted if a link were followed.
    const std::string photoName = "aaaaaaaa-1111-4111-8111-111111111111";
    std::ofstream(outside / photoName) << "not the cache's";
    fs::create_directories(outside / "3");

    enum class Link { None, Generation, AccountFolder };
    // Covers no link, a link in place of a generation folder next to the real one, and a link in
    // place of the whole account folder.
    for (const Link link : {Link::None, Link::Generation, Link::AccountFolder}) {
        SCOPED_TRACE(int(link));
        auto runtime = make(kAccount, 1);
        auto other = make(kOtherAccount, 1);
        result(runtime->prepare(pickedJpeg()));
        const auto kept = result(other->prepare(pickedJpeg()));
        if (link == Link::Generation) {
            fs::create_directory_symlink(outside, cacheFile("", 4).parent_path());
        } else if (link == Link::AccountFolder) {
            // The runtime is closed before its folder is taken away and replaced by the link.
            runtime->close();
            fs::remove_all(accountFolder);
            fs::create_directory_symlink(outside, accountFolder);
        }
        result(deletePhotoCache(chatDirectory(), kAccount));
        EXPECT_TRUE(fs::exists(outside / photoName));
        EXPECT_TRUE(fs::is_directory(outside / "3"));
        // A link is no folder of the cache: it stays, and so does what holds it.
        EXPECT_EQ(fs::exists(fs::symlink_status(accountFolder)), link != Link::None);
        EXPECT_TRUE(fs::is_directory(photosFolder));
        EXPECT_TRUE(result(other->load(kept, false)));
        // remove_all deletes a link itself and not what it points to, so the outside folder is
        // intact for the next round.
        fs::remove_all(accountFolder);
    }
}

TEST(PhotoTemporaryCleanupTest, TriesThreeTimesAndDropsTheLastFailure)
{
    // With 0 failures one call is enough, with 2 the third succeeds, and with 5 the cleanup gives
    // up after three: min(5 + 1, 3) = 3. The task succeeds in each case, so a failed cleanup does
    // not reach the caller.
    for (const int failures : {0, 2, 5}) {
        int calls = 0;
        auto cleanup = [&calls, failures]() -> QCoro::Task<void> {
            ++calls;
            if (calls <= failures)
                throw std::runtime_error("busy");
            co_return;
        };
        EXPECT_TRUE(
            settle(startPhotoTemporaryCleanup(cleanup, std::chrono::milliseconds(1))).succeeded());
        EXPECT_EQ(calls, std::min(failures + 1, 3)) << failures;
    }
    EXPECT_TRUE(settle(startPhotoTemporaryCleanup()).succeeded());
}

} // namespace
} // namespace photos::test
