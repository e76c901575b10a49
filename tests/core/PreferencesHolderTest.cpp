#include "LogCapture.h"
#include "ScopedLimit.h"
#include "TestHelpers.h"
#include "core/PreferencesHolder.h"
#include "core/controller/ControllerGeneralSettings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

#include <atomic>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <vector>

using appkit::logger::SeverityLevel;
using Holder = watcher::PreferencesHolder<velkcore::ControllerGeneralSettings>;
using testsupport::readFile;
using testsupport::writeFile;

namespace counted {

/// A record that counts how often a holder writes it.
struct Record
{
    QString value;
};

int saves = 0;

QJsonObject toJsonObject(const Record& record)
{
    ++saves;
    return {{"value", record.value}};
}

} // namespace counted

namespace failing {

/// A record whose writes fail with the causes given, in turn, while there are any.
struct Record
{
};

QStringList causes;
int tries = 0;

QJsonObject toJsonObject(const Record&)
{
    ++tries;
    if (!causes.isEmpty()) {
        throw std::runtime_error(causes.at(tries % causes.size()).toStdString());
    }
    return {};
}

} // namespace failing

template <>
struct FromJsonConverter<failing::Record>
{
    static failing::Record get(const QJsonValue&) { return {}; }
};

template <>
struct FromJsonConverter<counted::Record>
{
    static counted::Record get(const QJsonValue& value) { return {value.toObject().value("value").toString()}; }
};

TEST(PreferencesHolder, LoadsAndSavesAtDestruction)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("general.json");
    writeFile(path, R"({"id": "abc", "name": "n", "extra": true})");
    {
        Holder holder(path);
        EXPECT_EQ(holder.get().id, "abc");
        holder.get().name = "renamed";
    }
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object(),
              (QJsonObject{{"id", "abc"}, {"name", "renamed"}, {"release_type", ""}}));
    EXPECT_FALSE(QFile::exists(path + ".bak"));
}

TEST(PreferencesHolder, MissingFileWarnsAndKeepsDefaults)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("general.json");
    testsupport::LogCapture capture;
    {
        const Holder holder(path);
        EXPECT_TRUE(holder.get().id.isEmpty());
        EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "Unable to load preferences: "));
    }
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + ".bak"));
}

TEST(PreferencesHolder, UnreadableFileIsKeptBesideBeforeTheFirstSave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("general.json");
    const QByteArray damaged = R"({"id": 5, "name": "hand-edited"})";
    writeFile(path, damaged);
    testsupport::LogCapture capture;
    {
        Holder holder(path);
        EXPECT_TRUE(holder.get().name.isEmpty()); // nothing of a partly valid file applies
        holder.get().id = "new";
        holder.save();
        EXPECT_EQ(readFile(path + ".bak"), damaged);
        EXPECT_TRUE(capture.contains(SeverityLevel::Warning, ".bak"));
        holder.get().id = "newer";
    }
    // Only the first save keeps a copy: the later one must not replace it with our own file.
    EXPECT_EQ(readFile(path + ".bak"), damaged);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object().value("id"), "newer");
}

TEST(PreferencesHolder, AFileThatIsNoRegularFileKeepsTheDefaultsAndStaysInPlace)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("general.json");
    ASSERT_TRUE(testsupport::makeFifo(path));
    testsupport::LogCapture capture;
    EXPECT_TRUE(testsupport::returnsWithoutAWriter(path, [&path] {
        Holder holder(path);
        holder.get().id = "x";
        holder.save();
    }));
    EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "Unable to load preferences: "));
    EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "not a regular file"));
    EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "Unable to save preferences: "));
    const QFileInfo entry(path);
    EXPECT_TRUE(entry.exists() && !entry.isFile() && !entry.isDir()) << "the FIFO was replaced";
    EXPECT_FALSE(QFile::exists(path + ".bak"));
}

TEST(PreferencesHolder, SaveFailureOnlyWarns)
{
    QTemporaryDir dir;
    testsupport::LogCapture capture;
    {
        Holder holder(dir.filePath("missing/general.json"));
        holder.get().id = "x";
        holder.save();
        EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "Unable to save preferences: "));
    }
    EXPECT_FALSE(QDir(dir.filePath("missing")).exists());
}

TEST(PreferencesHolder, ScheduledSavesShareOneSaveOfTheLatestRecord)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("counted.json");
    {
        watcher::PreferencesHolder<counted::Record> holder(path);
        counted::saves = 0;
        for (int i = 0; i < 1000; ++i) {
            holder.get().value = QString::number(i);
            holder.scheduleSave();
        }
        EXPECT_EQ(counted::saves, 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(counted::saves, 1);
        EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object().value("value"), "999");

        holder.get().value = "later";
        holder.scheduleSave();
        QCoreApplication::processEvents();
        EXPECT_EQ(counted::saves, 2);
        EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object().value("value"), "later");

        holder.get().value = "last";
        holder.scheduleSave(); // still pending: the destructor's save stands in for it
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(counted::saves, 3);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object().value("value"), "last");
}

TEST(PreferencesHolder, UpdatesFromOtherThreadsReachTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("counted.json");
    const auto saved = [&path] { return QJsonDocument::fromJson(readFile(path)).object().value("value"); };
    {
        watcher::PreferencesHolder<counted::Record> holder(path);
        // While the holder's thread saves: an update must never fall between a save's copy of the
        // record and the next save it schedules.
        std::atomic<int> running{4};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&holder, &running, t] {
                for (int i = 0; i < 2000; ++i) {
                    holder.update(
                        [t, i](counted::Record& record) { record.value = QStringLiteral("%1-%2").arg(t).arg(i); });
                }
                --running;
            });
        }
        while (running > 0) {
            QCoreApplication::processEvents();
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const QString last = holder.get().value;
        EXPECT_TRUE(last.endsWith("-1999"));
        QCoreApplication::processEvents();
        EXPECT_EQ(saved(), last);

        // Once the event loop no longer runs, the destructor's save writes an update all the same.
        holder.update([](counted::Record& record) { record.value = "after the loop"; });
    }
    EXPECT_EQ(saved(), "after the loop");
}

namespace {

/// Runs the event loop, whose timers retry the saves, until the condition holds or the limit has
/// passed; whether it held.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    return testsupport::waitFor(
        [&condition] {
            QCoreApplication::processEvents();
            return condition();
        },
        limit);
}

} // namespace

TEST(PreferencesHolder, AFailedSaveIsRetriedUntilTheFileHoldsTheLiveRecord)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("counted.json");
    writeFile(path, R"({"value": "old"})");
    watcher::PreferencesHolder<counted::Record> holder(path);
    testsupport::LogCapture capture;
    // Files written from now on may hold at most 1 KiB, as on a nearly full disk.
    testsupport::ScopedLimit full(RLIMIT_FSIZE, 1024);
    ASSERT_TRUE(full.applied());

    counted::saves = 0;
    holder.get().value = QString(4096, 'n');
    holder.scheduleSave();
    // The scheduled save and two retries, all failing with the same cause: one Warning.
    ASSERT_TRUE(processEventsUntil([] { return counted::saves >= 3; }));
    EXPECT_EQ(readFile(path), R"({"value": "old"})");
    EXPECT_EQ(capture.find(SeverityLevel::Warning, "Unable to save preferences: ").size(), 1u);

    // Space returns: a retry writes the record as it is by then.
    holder.get().value = QString(4096, 'm');
    full.lift();
    ASSERT_TRUE(processEventsUntil(
        [&path] { return QJsonDocument::fromJson(readFile(path)).object().value("value") == QString(4096, 'm'); }));
    EXPECT_TRUE(capture.contains(SeverityLevel::Info, "Preferences saved after an earlier failure"));
    EXPECT_EQ(capture.find(SeverityLevel::Warning, "Unable to save preferences: ").size(), 1u);

    // Once saved, the retries stop: over two retry intervals nothing more is written.
    const int savesWhenSaved = counted::saves;
    processEventsUntil([] { return false; }, std::chrono::milliseconds(2 * Holder::saveRetryInterval + 500));
    EXPECT_EQ(counted::saves, savesWhenSaved);
}

TEST(PreferencesHolder, RetriesLogEachCauseOnce)
{
    QTemporaryDir dir;
    watcher::PreferencesHolder<failing::Record> holder(dir.filePath("failing.json"));
    testsupport::LogCapture capture;
    failing::causes = QStringList{"cause one", "cause two"};
    failing::tries = 0;
    holder.scheduleSave();
    // Alternating causes, each logged once however often it comes back.
    ASSERT_TRUE(processEventsUntil([] { return failing::tries >= 5; }));
    EXPECT_EQ(capture.find(SeverityLevel::Warning, "Unable to save preferences: cause one").size(), 1u);
    EXPECT_EQ(capture.find(SeverityLevel::Warning, "Unable to save preferences: cause two").size(), 1u);

    failing::causes.clear();
    ASSERT_TRUE(processEventsUntil(
        [&capture] { return capture.contains(SeverityLevel::Info, "Preferences saved after an earlier failure"); }));
    // A new failure after that success is logged again, even with a cause seen before.
    failing::causes = QStringList{"cause one"};
    holder.scheduleSave();
    ASSERT_TRUE(processEventsUntil([] { return failing::tries >= 8; }));
    failing::causes.clear();
    EXPECT_EQ(capture.find(SeverityLevel::Warning, "Unable to save preferences: cause one").size(), 2u);
}

TEST(PreferencesHolder, RemovesWhatAnInterruptedSaveLeftBeside)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("general.json");
    writeFile(path, R"({"id": "abc"})");
    // A save killed before it renamed its temporary copy over the file leaves that copy.
    writeFile(dir.filePath("general.json.qTzKwb"), "{}");

    // Names that only look alike, and other files' leftovers, stay.
    const QStringList others{"general.json.bak", "general.json.abcde", "general.json.abcdefg", "general.jsonXabcdef",
                             "other.json.abcdef"};
    for (const QString& name : others) {
        writeFile(dir.filePath(name), "x");
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("general.json.qwerty"));
    testsupport::LogCapture capture;
    const Holder holder(path);
    EXPECT_EQ(holder.get().id, "abc");
    QStringList expected = others;
    expected << "general.json"
             << "general.json.qwerty";
    const QStringList remaining = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    EXPECT_EQ(QSet<QString>(remaining.begin(), remaining.end()), QSet<QString>(expected.begin(), expected.end()));
    EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "general.json."));
}
