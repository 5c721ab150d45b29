// The licence page: the registry reads nothing until the page asks, the page lists this build's
// own notice and every Debian package whose libraries the program really loads, and the
// settings' "Лицензии" row opens it over the real root view.

#include "app_fixture.h"
#include "core/config/licence_registry.h"
#include "features/settings/presentation/licence_page_model.h"
#include "features/settings/presentation/settings_screen_model.h"
#include "root_controller.h"
#include "root_frame.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

using app_testing::AppFixture;
using app_testing::kRootFrame;
using app_testing::QmlScene;

namespace {

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120'000))
        ADD_FAILURE() << program.toStdString() << " did not finish";
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// What the binaries load, asked the way a packager would: ldd, then dpkg -S for the package
// that ships each file and dpkg-query for its source.
QSet<QString> sourcePackagesLoadedBy(const QStringList &binaries)
{
    static const QRegularExpression kLine(QStringLiteral(R"(^\s*(?:\S+ => )?(/\S+) \(0x)"));
    QStringList paths;
    for (const QString &binary : binaries) {
        for (const QString &line : run(QStringLiteral("ldd"), {binary}).split(u'\n')) {
            const auto match = kLine.match(line);
            if (!match.hasMatch())
                continue;
            const QString path = match.captured(1);
            // dpkg may know it under the other name of a merged /usr.
            paths << path;
            if (path.startsWith(QStringLiteral("/usr/lib/")))
                paths << path.mid(4);
            else if (path.startsWith(QStringLiteral("/lib/")))
                paths << QStringLiteral("/usr") + path;
        }
    }
    paths.removeDuplicates();
    QStringList packages;
    for (const QString &line :
        run(QStringLiteral("dpkg"), QStringList {"-S"} + paths).split(u'\n')) {
        const qsizetype colon = line.indexOf(u':');
        if (colon > 0)
            packages << line.left(colon);
    }
    packages.removeDuplicates();
    QSet<QString> sources;
    for (const QString &source :
        run(QStringLiteral("dpkg-query"), QStringList {"-W", "-f=${source:Package}\\n"} + packages)
            .split(u'\n', Qt::SkipEmptyParts))
        sources.insert(source);
    return sources;
}

QStringList labels(const settings::LicencePageModel &model)
{
    QStringList all;
    for (int row = 0; row < model.rowCount(); ++row)
        all << model.labelOf(row);
    return all;
}

// A repeater's items have no object parent: walk the visual tree, in order.
void collectTexts(QQuickItem *from, QStringList &texts)
{
    for (QQuickItem *child : from->childItems()) {
        if (child->objectName() == QLatin1String("licenceText"))
            texts << child->property("text").toString();
        collectTexts(child, texts);
    }
}

} // namespace

TEST(LicenceRegistry, ReadsItsSourcesOnlyWhenFirstAskedAndOnce)
{
    core::LicenceRegistry registry;
    int reads = 0;
    registry.addSource([&] {
        ++reads;
        return std::vector<core::LicenceEntry> {{{"sodium", "libsodium"}, "ISC"}};
    });
    registry.addSource([&] {
        ++reads;
        return std::vector<core::LicenceEntry> {{{"Vesk"}, "ours"}};
    });
    EXPECT_EQ(reads, 0);
    const std::vector<core::LicenceEntry> expected {
        {{"sodium", "libsodium"}, "ISC"}, {{"Vesk"}, "ours"}};
    EXPECT_EQ(registry.entries(), expected);
    EXPECT_EQ(registry.entries(), expected);
    EXPECT_EQ(reads, 2);
}

TEST(LicenceRegistry, ShippedIndexKeepsOnlyWellFormedLinesWithTheirTexts)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("a.txt", "text a");
    write("b.txt", "text b");
    write(".hidden", "hidden");
    write("big.txt", QByteArray(1024 * 1024 + 1, 'x'));
    QDir(dir.path()).mkdir("sub");
    write("sub/c.txt", "text c");
    write("index.tsv",
        "a\tliba\ta.txt\n"
        "two fields\tb.txt\n"
        "\tlibb\tb.txt\n"
        "escape\tx\t../a.txt\n"
        "nested\tx\tsub/c.txt\n"
        "hidden\tx\t.hidden\n"
        "missing\tx\tnone.txt\n"
        "big\tx\tbig.txt\n"
        "b\tlibb1, libb2\tb.txt\n");
    const std::vector<core::LicenceEntry> expected {{{"a"}, "text a"}, {{"b"}, "text b"}};
    EXPECT_EQ(core::shippedLicences(dir.path()), expected);
    EXPECT_TRUE(core::shippedLicences(dir.filePath("absent")).empty());
}

TEST(LicencePageModel, GroupsTextsByPackageInTheOrderPackagesFirstAppear)
{
    settings::LicencePageModel model(
        {{{"sodium", "libsodium"}, "ISC"}, {{"libsignal (native)"}, "AGPL"},
            {{"libsignal (native)"}, "notices"}, {{"sodium"}, "more"}},
        "0.1.0");
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(labels(model), (QStringList {"sodium", "libsodium", "libsignal (native)"}));
    EXPECT_EQ(model.textsOf(0), (QStringList {"ISC", "more"}));
    EXPECT_EQ(model.textsOf(2), (QStringList {"AGPL", "notices"}));
    EXPECT_EQ(model.data(model.index(0), settings::LicencePageModel::CountTextRole), "2 лицензии");
    EXPECT_TRUE(model.textsOf(3).isEmpty());
    EXPECT_TRUE(model.textsOf(-1).isEmpty());

    const struct
    {
        int count;
        const char *text;
    } counts[] = {{1, "1 лицензия"}, {2, "2 лицензии"}, {4, "4 лицензии"}, {5, "5 лицензий"},
        {11, "11 лицензий"}, {12, "12 лицензий"}, {21, "21 лицензия"}, {22, "22 лицензии"},
        {111, "111 лицензий"}};
    for (const auto &c : counts) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(settings::LicencePageModel::countText(c.count), QString::fromUtf8(c.text));
    }
}

TEST(LicencePage, ListsOurNoticeAndEveryPackageTheProgramLoads)
{
    const auto entries = core::shippedLicences(VESK_LICENCE_DIR);
    settings::LicencePageModel model(entries, "0.1.0");
    const QStringList shown = labels(model);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.first(), "Vesk");

    QStringList binaries {VESK_PROGRAM, VESK_APP_LIBRARY, VESK_PIN_LIBRARY, VESK_QR_READER};
    if (!QString(VESK_XCB_PLUGIN).isEmpty())
        binaries << VESK_XCB_PLUGIN;
    QSet<QString> expected = sourcePackagesLoadedBy(binaries);
    // Among them: the ones this program cannot do without.
    for (const char *needed : {"qt6-base", "qt6-declarative", "qcoro", "qtkeychain", "libsodium",
             "sqlite3", "openssl", "zxing-cpp", "qrencode"})
        EXPECT_TRUE(expected.contains(needed)) << needed << " is not loaded: ldd or dpkg failed";
    // Header-only, compiled in.
    expected.insert("nlohmann-json3");
    expected.insert("Vesk");
    const QSet<QString> listed(shown.begin(), shown.end());
    EXPECT_EQ(listed.size(), shown.size()) << "a package is listed twice";
    for (const QString &missing : expected - listed)
        ADD_FAILURE() << "loaded but not listed: " << missing.toStdString();
    for (const QString &extra : listed - expected)
        ADD_FAILURE() << "listed but not loaded: " << extra.toStdString();

    // Each text is the package's own copyright file.
    const int sodium = int(shown.indexOf("libsodium"));
    ASSERT_GE(sodium, 0);
    QFile copyright("/usr/share/doc/libsodium23/copyright");
    ASSERT_TRUE(copyright.open(QIODevice::ReadOnly));
    EXPECT_EQ(model.textsOf(sodium), QStringList {QString::fromUtf8(copyright.readAll())});
}

class LicencePageScreen : public AppFixture
{
};

TEST_F(LicencePageScreen, OpensFromTheSettingsRowAndShowsAPackagesTexts)
{
    core::LicenceRegistry::instance().addSource([] {
        return std::vector<core::LicenceEntry> {{{"Vesk"}, "Наш код."},
            {{"libsodium"}, "License: ISC\n<b>not markup</b>"}, {{"libsodium"}, "second"}};
    });
    storeAccount(true);
    app::RootController controller(container());
    // Tall enough for the settings' last rows without scrolling.
    QmlScene scene(kRootFrame, {480, 2600}, {{"controller", QVariant::fromValue(&controller)}});
    const auto shown = [&](const char *name) {
        auto *item = scene.item(name);
        return item && item->isVisible();
    };
    const auto settled = [&](const char *name) {
        return shown(name) && !scene.item("navigator")->property("busy").toBool();
    };
    ASSERT_TRUE(spinUntil([&] { return shown("contactsScreen"); }));
    scene.click(scene.item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return settled("settingsScreen"); }));
    scene.click(scene.item("licencesRow"));
    ASSERT_TRUE(spinUntil([&] { return settled("licencePage"); }));
    scene.settleLayout();
    EXPECT_EQ(scene.item("licenceTitle")->property("text").toString(), "Лицензии");
    EXPECT_EQ(scene.item("licenceApplication")->property("text").toString(), "Vesk");
    EXPECT_EQ(scene.item("licenceVersion")->property("text").toString(),
        settings::SettingsScreenModel::currentVersionText());
    ASSERT_TRUE(scene.item("licencePackage_Vesk"));
    scene.screenshot("licence_page");

    scene.click(scene.item("licencePackage_libsodium"));
    ASSERT_TRUE(spinUntil([&] { return shown("licenceTexts"); }));
    scene.settleLayout();
    EXPECT_EQ(scene.item("licenceTitle")->property("text").toString(), "libsodium");
    QStringList texts;
    collectTexts(scene.item("licenceTexts"), texts);
    EXPECT_EQ(texts, (QStringList {"License: ISC\n<b>not markup</b>", "second"}));
    EXPECT_EQ(scene.item("licenceText")->property("textFormat").toInt(), Qt::PlainText);
    scene.screenshot("licence_page_package");

    // Back to the list, then back to the settings.
    scene.click(scene.item("licenceBack"));
    EXPECT_TRUE(shown("licencePackages"));
    EXPECT_FALSE(shown("licenceTexts"));
    scene.click(scene.item("licenceBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene.item("licencePage"); }));
}
