/*
 * Checks the on-disk cache of encrypted photos by calling it and then looking at the files it
 * leaves. Each photo is a file named by its id; ".pin" and ".upload" files beside it record that
 * it must stay and that it waits to be sent, and ".tmp" is a write in progress. Unpinned photos
 * are evicted by age of use once the limit is passed. The operations are coroutines, run one at a
 * time per directory, and the tests wait for each with run() or failureOf(). The last two tests
 * work as a pair, the second starting the first in a child process and killing it.
 */
#include "features/photos/data/photo_cache.h"
#include "features/photos/domain/photo_failure.h"
#include "settle.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace photos::test {
namespace {

namespace fs = std::filesystem;

const char kA[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kB[] = "bbbbbbbb-0000-4000-8000-000000000002";
const char kC[] = "cccccccc-0000-4000-8000-000000000003";
const char kD[] = "dddddddd-0000-4000-8000-000000000004";
const char kBadBlob[] = "Некорректный зашифрованный файл фотографии.";

// Makes a blob of valid shape, which is what the cache checks: version byte 1 and a length from 45
// to 512041. The 41 bytes of overhead leave 4 to 512000 for the ciphertext itself.
std::vector<std::uint8_t> blob(std::size_t size, std::uint8_t fill = 7)
{
    std::vector<std::uint8_t> out(size, fill);
    if (!out.empty())
        out[0] = 0x01;
    return out;
}

// Waits for the task and throws its failure again here, so an unexpected failure ends the test.
// For a void task there is no value to return.
template <typename T> T run(QCoro::Task<T> task)
{
    auto outcome = settle(std::move(task));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    EXPECT_FALSE(outcome.timedOut);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

// For tasks that should fail. It tells a PhotoFailure, whose text is compared, from any other
// exception.
template <typename T> std::string failureOf(QCoro::Task<T> task)
{
    auto outcome = settle(std::move(task));
    if (const auto failure = outcome.template failure<PhotoFailure>())
        return failure->message();
    if (outcome.error)
        return "other failure";
    return "succeeded";
}

// File times are kept at the kernel's tick; space the operations whose order matters.
void tick()
{
    QThread::msleep(15);
}

// Sets both the access and the modification time. Cutting to whole seconds can make the file up to
// a second older than asked, never younger, so an age of exactly 12 hours is at least that.
void setAge(const fs::path &path, std::chrono::seconds age)
{
    const auto when = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PhotoCacheTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    // The directory is not created here; the temporary directory exists, and the cache has to make
    // the levels below it on the first write.
    std::string dir() const { return temp.path().toStdString() + "/photos/x/1"; }
    fs::path file(const std::string &name) const { return fs::path(dir()) / name; }
    bool has(const std::string &name) const { return fs::exists(file(name)); }
};

TEST_F(PhotoCacheTest, RefusesMalformedBlobsAndIdsBeforeWriting)
{
    // 44 and 512042 are one byte outside the allowed range on either side. The ids are used as
    // file names, so a path, upper case, the nil UUID and an empty string are refused.
    PhotoCache cache(dir());
    EXPECT_EQ(failureOf(cache.put(kA, blob(44))), kBadBlob);
    EXPECT_EQ(failureOf(cache.put(kA, blob(512042))), kBadBlob);
    auto wrongVersion = blob(100);
    wrongVersion[0] = 0x02;
    EXPECT_EQ(failureOf(cache.put(kA, wrongVersion)), kBadBlob);
    for (const char *id : {"../../etc/passwd", "AAAAAAAA-0000-4000-8000-000000000001",
             "00000000-0000-0000-0000-000000000000", ""})
        EXPECT_EQ(failureOf(cache.put(id, blob(100))), "Некорректный идентификатор фотографии.");
    // The refusals come before the directory is made, not just before the file is written.
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_THROW(PhotoCache(dir(), 0), std::invalid_argument);
    EXPECT_THROW(run(cache.setMaxBytes(0)), std::invalid_argument);
    // The refused limit of 0 left the earlier one in force.
    EXPECT_EQ(cache.maxBytes(), PhotoCache::kDefaultMaxBytes);
    EXPECT_EQ(photoCacheDirectory("/c", kA, 3), std::string("/c/photos/") + kA + "/3");
    EXPECT_THROW(photoCacheDirectory("/c", kA, 0), PhotoFailure);
    EXPECT_THROW(photoCacheDirectory("/c", "x", 1), PhotoFailure);
}

TEST_F(PhotoCacheTest, SameBytesAreKeptOtherBytesAreRefused)
{
    PhotoCache cache(dir());
    run(cache.put(kA, blob(45)));
    run(cache.put(kA, blob(45)));
    // An id stands for one content. Writing it again with the same bytes succeeds, while a change
    // in fill or in length is refused and the first copy stays.
    EXPECT_EQ(failureOf(cache.put(kA, blob(45, 8))),
        "Содержимое фотографии с этим идентификатором отличается.");
    EXPECT_EQ(failureOf(cache.put(kA, blob(46))),
        "Содержимое фотографии с этим идентификатором отличается.");
    EXPECT_EQ(run(cache.get(kA)), blob(45));
    EXPECT_EQ(run(cache.get(kB)), std::nullopt);
    run(cache.put(kB, blob(512041)));
    EXPECT_EQ(run(cache.get(kB))->size(), 512041u);
    EXPECT_FALSE(has(std::string(kA) + ".tmp"));
}

TEST_F(PhotoCacheTest, EvictsTheLeastRecentlyUsed)
{
    // Three photos take 900000 of the 1000000 bytes and the fourth brings them to 1200000, so one
    // has to go. Without a read that is kA, the oldest; after a read kA counts as recent and kB
    // goes.
    for (const bool readA : {false, true}) {
        SCOPED_TRACE(readA);
        // Empties the directory between the two rounds, as both use the same one. The temporary
        // cache lives until run() has returned.
        run(PhotoCache(dir()).clearAll());
        PhotoCache cache(dir(), 1000000);
        for (const char *id : {kA, kB, kC}) {
            run(cache.put(id, blob(300000)));
            tick();
        }
        if (readA) {
            EXPECT_TRUE(run(cache.get(kA)));
            tick();
        }
        run(cache.put(kD, blob(300000)));
        EXPECT_EQ(has(kA), readA);
        EXPECT_EQ(has(kB), !readA);
        EXPECT_TRUE(has(kC));
        EXPECT_TRUE(has(kD));
    }
}

TEST_F(PhotoCacheTest, NeverEvictsPinnedPhotos)
{
    PhotoCache cache(dir(), 1000000);
    // The three pinned photos hold 900000 bytes, so another 300000 cannot fit without evicting one
    // of them.
    run(cache.put(kA, blob(300000), {.pinned = true, .upload = true}));
    run(cache.put(kB, blob(300000), {.pinned = true}));
    run(cache.put(kC, blob(300000), {.pinned = true}));
    tick();
    // Stored, then evicted at once: it is the only unpinned one.
    run(cache.put(kD, blob(300000)));
    EXPECT_FALSE(has(kD));
    // An unpinned photo that does not fit is dropped quietly, but a pinned one must not be lost,
    // so storing it is refused with an error.
    EXPECT_EQ(failureOf(cache.put(kD, blob(300000), {.pinned = true})),
        "Кеш фотографий заполнен ожидающими отправки файлами. Дождитесь отправки или отмените "
        "её.");
    // A smaller limit leaves every pinned photo in place.
    run(cache.setMaxBytes(1));
    for (const char *id : {kA, kB, kC})
        EXPECT_TRUE(has(id)) << id;
    // Unpinning releases the photo and forgets its upload state; it is then evicted.
    run(cache.unpin(kA));
    EXPECT_FALSE(has(kA));
    EXPECT_FALSE(has(std::string(kA) + ".pin"));
    EXPECT_FALSE(has(std::string(kA) + ".upload"));
    // Marking a photo that is gone must not leave a stray marker behind.
    run(cache.markUploaded(kA));
    EXPECT_FALSE(has(std::string(kA) + ".upload"));
}

TEST_F(PhotoCacheTest, DamagedCopyIsDroppedAndItsPinKept)
{
    PhotoCache cache(dir());
    run(cache.put(kA, blob(1000), {.pinned = true}));
    // 40 bytes is under the smallest valid blob of 45. The read treats such a file as absent and
    // deletes it, so a good copy can be stored under the same id, and the pin survives for that
    // copy.
    fs::resize_file(file(kA), 40);
    EXPECT_EQ(run(cache.get(kA)), std::nullopt);
    EXPECT_FALSE(has(kA));
    EXPECT_TRUE(has(std::string(kA) + ".pin"));
    // A leftover temporary file, as a crash mid-write leaves it, is never read as the photo.
    std::ofstream(file(std::string(kB) + ".tmp")) << "half";
    EXPECT_EQ(run(cache.get(kB)), std::nullopt);
    // The leftover does not block a new write and is gone once the write has finished.
    run(cache.put(kB, blob(100)));
    EXPECT_EQ(run(cache.get(kB)), blob(100));
    EXPECT_FALSE(has(std::string(kB) + ".tmp"));
}

TEST_F(PhotoCacheTest, UploadMarkerAges)
{
    PhotoCache cache(dir());
    run(cache.put(kA, blob(100)));
    // Without a marker there is nothing to send. A pending marker means yes, and after
    // markUploaded() the answer is no until the marker itself is 12 hours old.
    EXPECT_FALSE(run(cache.needsUpload(kA)));
    run(cache.put(kB, blob(100), {.pinned = true, .upload = true}));
    EXPECT_TRUE(run(cache.needsUpload(kB)));
    run(cache.markUploaded(kB));
    EXPECT_FALSE(run(cache.needsUpload(kB)));
    const auto marker = file(std::string(kB) + ".upload");
    setAge(marker, std::chrono::hours(12) - std::chrono::minutes(1));
    EXPECT_FALSE(run(cache.needsUpload(kB)));
    // The boundary belongs to the old side: one minute under 12 hours is still fresh, and 12 hours
    // is due again.
    setAge(marker, std::chrono::hours(12));
    EXPECT_TRUE(run(cache.needsUpload(kB)));
}

TEST_F(PhotoCacheTest, ReconcilesPinsAndClears)
{
    PhotoCache cache(dir());
    run(cache.put(kA, blob(100)));
    run(cache.put(kB, blob(100), {.pinned = true, .upload = true}));
    // The list is the full set of pins to keep. kA gains one, and kB loses its pin and its upload
    // marker but keeps its file, now open to eviction.
    run(cache.reconcilePins({kA}));
    EXPECT_TRUE(has(std::string(kA) + ".pin"));
    EXPECT_FALSE(has(std::string(kB) + ".pin"));
    EXPECT_FALSE(has(std::string(kB) + ".upload"));
    EXPECT_TRUE(has(kB));
    // The list is checked as a whole first, so the valid kC gets no pin when another entry is
    // malformed.
    EXPECT_EQ(
        failureOf(cache.reconcilePins({kC, "bad"})), "Некорректный идентификатор фотографии.");
    EXPECT_FALSE(has(std::string(kC) + ".pin"));

    // An upload marker alone does not protect a photo: clear() removes kC together with its
    // marker, and spares just what is pinned.
    run(cache.put(kC, blob(100), {.upload = true}));
    std::ofstream(file("notes.txt")) << "x";
    std::ofstream(file(std::string(kC) + ".bak")) << "x";
    std::ofstream(file(std::string(kC) + ".tmp")) << "x";
    // A directory named like a photo is not a photo. It has to survive both ways of clearing, like
    // the files whose names the cache does not use.
    fs::create_directory(file(kD));
    run(cache.clear());
    EXPECT_TRUE(has(kA));
    EXPECT_TRUE(has(std::string(kA) + ".pin"));
    EXPECT_FALSE(has(kB));
    EXPECT_FALSE(has(kC));
    EXPECT_FALSE(has(std::string(kC) + ".upload"));
    EXPECT_FALSE(has(std::string(kC) + ".tmp"));
    run(cache.clearAll());
    EXPECT_FALSE(has(kA));
    EXPECT_FALSE(has(std::string(kA) + ".pin"));
    EXPECT_TRUE(has("notes.txt"));
    EXPECT_TRUE(has(std::string(kC) + ".bak"));
    EXPECT_TRUE(has(kD));
}

TEST_F(PhotoCacheTest, RepairsOnlyAnUnchangedUnmarkedCopy)
{
    PhotoCache cache(dir());
    const auto before = blob(100, 1);
    const auto after = blob(100, 2);
    run(cache.put(kA, before, {.pinned = true}));
    // A repair swaps the bytes if the photo has no pin, has no upload marker and still equals the
    // expected old content. Otherwise it does nothing and reports no error, so the reads show
    // whether it happened.
    run(cache.repair(kA, before, after));
    EXPECT_EQ(run(cache.get(kA)), before);
    run(cache.unpin(kA));
    run(cache.put(kB, before));
    std::ofstream(file(std::string(kB) + ".upload")) << "pending";
    run(cache.repair(kB, before, after));
    EXPECT_EQ(run(cache.get(kB)), before);
    // The expected content differs in its fill, as if the file had changed since the caller read
    // it, so the stored copy is left alone.
    run(cache.repair(kA, blob(100, 3), after));
    EXPECT_EQ(run(cache.get(kA)), before);
    run(cache.repair(kA, before, after));
    EXPECT_EQ(run(cache.get(kA)), after);
    // The replacement has to be a valid blob too, even though the old content matches.
    EXPECT_EQ(failureOf(cache.repair(kA, after, blob(44))), kBadBlob);
}

TEST_F(PhotoCacheTest, RefusesALinkedDirectoryAndALinkedPhoto)
{
    const auto target = temp.path().toStdString() + "/elsewhere";
    fs::create_directories(target);
    fs::create_directories(fs::path(dir()).parent_path());
    // Makes the last level of the cache's path a link to another directory, which must not be
    // followed.
    fs::create_directory_symlink(target, dir());
    EXPECT_EQ(
        failureOf(PhotoCache(dir()).put(kA, blob(100))), "Каталог кеша фотографий недоступен.");
    // Removes the link itself, not the directory it points to.
    fs::remove(dir());
    fs::create_directories(dir());
    // The link points to a file that does not exist. If the write followed it, the file would be
    // created, which the last line rules out.
    fs::create_symlink(target + "/victim", file(kA));
    EXPECT_EQ(failureOf(PhotoCache(dir()).put(kA, blob(100))), "Файл кеша фотографий недоступен.");
    EXPECT_EQ(run(PhotoCache(dir()).get(kA)), std::nullopt);
    EXPECT_FALSE(fs::exists(target + "/victim"));
}

TEST_F(PhotoCacheTest, TwoCachesOnOneDirectoryShareOneQueue)
{
    PhotoCache first(dir());
    // Another spelling of the same directory. The two caches must recognise it as one, or their
    // operations would not wait for each other.
    PhotoCache second(dir() + "/../1");
    // Started together without waiting: the read must run after the write.
    auto write = first.put(kA, blob(200000));
    auto read = second.get(kA);
    // All four are started before the first is awaited, so the expected results depend on their
    // running in the order they were started: write, read, remove, read.
    auto remove = first.remove(kA);
    auto readAgain = second.get(kA);
    run(std::move(write));
    EXPECT_EQ(run(std::move(read)), blob(200000));
    run(std::move(remove));
    EXPECT_EQ(run(std::move(readAgain)), std::nullopt);
}

// Run in a child process that the test below kills with SIGKILL while it writes.
TEST(PhotoCacheChild, WritesUntilKilled)
{
    // The variable is set by the parent test; in an ordinary run it is empty and this test is
    // skipped, as the loop below has no end.
    const auto target = qEnvironmentVariable("VESK_PHOTO_CACHE_KILL_DIR").toStdString();
    if (target.empty())
        GTEST_SKIP() << "only as the killed child";
    // A limit of 2 to the power 40 bytes keeps eviction out of the picture.
    PhotoCache cache(target, 1LL << 40);
    for (int i = 1;; ++i) {
        // Room for the 36 characters of a UUID and the terminating zero. The counter is the first
        // group in hexadecimal and its low byte fills the blob, so a file's name tells what it
        // should contain.
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
        run(cache.put(id, blob(512041, static_cast<std::uint8_t>(i))));
    }
}

TEST_F(PhotoCacheTest, KillDuringWritesLeavesOnlyWholePhotos)
{
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("VESK_PHOTO_CACHE_KILL_DIR", QString::fromStdString(dir()));
    child.setProcessEnvironment(env);
    // Starts this same test program again, filtered down to the endless writer.
    child.start(QCoreApplication::applicationFilePath(),
        {"--gtest_filter=PhotoCacheChild.WritesUntilKilled"});
    ASSERT_TRUE(child.waitForStarted());
    // The directory must exist before it is listed, since iterating over a missing one throws.
    // More than five entries means that several writes are done and another is probably under way.
    ASSERT_TRUE(spinUntil(
        [&] { return fs::exists(dir()) && std::distance(fs::directory_iterator(dir()), {}) > 5; }));
    // SIGKILL cannot be handled, so the child gets no chance to finish or tidy up its write.
    child.kill();
    child.waitForFinished();
    PhotoCache cache(dir(), 1LL << 40);
    int whole = 0;
    for (const auto &entry : fs::directory_iterator(dir())) {
        const auto name = entry.path().filename().string();
        if (name.find('.') != std::string::npos)
            continue; // a temporary file is never a photo
        const auto bytes = run(cache.get(name));
        ASSERT_TRUE(bytes) << name;
        ASSERT_EQ(bytes->size(), 512041u) << name;
        // The name starting with 0000010a is 266, whose low byte is 10, so that blob must end in
        // 10.
        EXPECT_EQ(
            bytes->back(), static_cast<std::uint8_t>(std::stoul(name.substr(0, 8), nullptr, 16)))
            << name;
        ++whole;
    }
    // Without this the test would pass on a directory holding nothing but temporary files.
    EXPECT_GT(whole, 0);
}

} // namespace
} // namespace photos::test
