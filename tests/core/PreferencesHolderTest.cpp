#include "LogCapture.h"
#include "TestHelpers.h"
#include "core/PreferencesHolder.h"
#include "core/controller/ControllerGeneralSettings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

using appkit::logger::SeverityLevel;
using Holder = watcher::PreferencesHolder<velkcore::ControllerGeneralSettings>;
using testsupport::readFile;
using testsupport::writeFile;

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
