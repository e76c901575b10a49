#pragma once

#include "exception/IoError.h"
#include "files/RegularFile.h"
#include "json/JsonIo.h"
#include "json/JsonParser.h"
#include "log/Log2.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace watcher {

/// Keeps one settings record together with its file: loaded over the record's defaults at
/// construction, saved by save() and at destruction. Neither load nor save throws; failures are
/// logged at Warning and the record in memory stays as it was.
///
/// A file that exists but cannot be read, or one holding a value that the record could not take
/// as written (replaced by its default), is kept beside it (name + ".bak") before the first save
/// replaces it, so a damaged or hand-edited file is never silently lost. An entry that is not a
/// regular file (a FIFO, a directory) is neither read nor waited on nor replaced: the record
/// keeps its defaults and every save fails, logged. What a save interrupted
/// by a kill left beside the file (its temporary "name.XXXXXX") is removed at construction.
///
/// A failed save is tried again every saveRetryInterval ms, with the record as it is then, until
/// one succeeds: a change acknowledged while the disk was full reaches the file soon after space
/// returns, not only at the next change or a clean exit. A retry logs its failure only when that
/// cause was not logged since the last successful save.
///
/// Threads: update() and scheduleSave() may be called on any thread; everything else runs on the
/// holder's thread (the thread of the event loop that runs the saves and the retries), and get()
/// and load() only while no other thread can update the record. m_recordMutex guards the record and m_saveScheduled.
template <typename T>
class PreferencesHolder
{
public:
    /// Milliseconds between the tries of a failed save: short enough that the file follows the
    /// record within seconds of the disk recovering, long enough that a lasting failure costs
    /// nothing noticeable (a failed write of a few hundred bytes a second).
    static constexpr int saveRetryInterval = 1000;

    explicit PreferencesHolder(QString filename)
        : m_filename(std::move(filename))
    {
        m_retryTimer.setSingleShot(true);
        m_retryTimer.setInterval(saveRetryInterval);
        QObject::connect(&m_retryTimer, &QTimer::timeout, &m_saveContext, [this] { retrySave(); });
        removeInterruptedSaves();
        load();
    }

    ~PreferencesHolder() { save(); }

    PreferencesHolder(const PreferencesHolder&) = delete;
    PreferencesHolder& operator=(const PreferencesHolder&) = delete;

    /// The holder's thread, while no other thread can call update() (before the record is shared).
    T& get() { return m_preferences; }
    const T& get() const { return m_preferences; }

    /// Every failure is logged; a failure also (re)starts the retries.
    void save() noexcept
    {
        const std::optional<std::string> failure = write();
        if (!failure) {
            saved();
            return;
        }
        LOG_WARNING << "Unable to save preferences: " << *failure;
        rememberLogged(*failure);
        m_retryTimer.start();
    }

    /// Any thread. Applies change (a callable taking T&) to the record under the record's lock,
    /// then schedules a save: once update() returns, the change is in every later save, the
    /// destructor's included, even when the event loop no longer runs.
    template <typename Change>
    void update(Change&& change)
    {
        std::unique_lock<std::mutex> lock(m_recordMutex);
        std::forward<Change>(change)(m_preferences);
        scheduleSaveLocked(lock);
    }

    /// Any thread. Saves on a later turn of the holder's event loop; the calls made until then
    /// share that one save, which writes the record as it is then. So changes far faster than the
    /// disk cost one save each turn, not a queue of saves. A save still pending at destruction is
    /// the destructor's.
    void scheduleSave()
    {
        std::unique_lock<std::mutex> lock(m_recordMutex);
        scheduleSaveLocked(lock);
    }

    void load() noexcept
    {
        try {
            const QJsonObject file = json::fromFile(m_filename);
            m_preferences = FromJsonConverter<T>::get(file);
            m_fileToKeep = holdsEveryValueOf(file) ? KeptFile::none : KeptFile::changed;
        } catch (const std::exception& error) {
            // Only a regular file is kept: a FIFO put in its place would hold the copy for good.
            m_fileToKeep = files::isRegularFile(m_filename) ? KeptFile::unreadable : KeptFile::none;
            LOG_WARNING << "Unable to load preferences: " << error.what();
        }
    }

private:
    /// Why the file must be kept before the first save replaces it.
    enum class KeptFile
    {
        none,
        unreadable,
        /// Readable, but the record holds another value than the file for one of its members.
        changed,
    };

    /// Whether the record, written, gives every member that the file sets (null and members the
    /// record does not know aside) the file's value: then a save loses nothing the file said.
    bool holdsEveryValueOf(const QJsonObject& file) const noexcept
    {
        try {
            const QJsonObject written = toJsonObject(m_preferences);
            for (auto member = written.constBegin(); member != written.constEnd(); ++member) {
                const QJsonValue given = file.value(member.key());
                if (!given.isUndefined() && !given.isNull() && given != member.value()) {
                    return false;
                }
            }
            return true;
        } catch (const std::exception&) {
            return true; // the save will fail the same way and say so
        }
    }

    /// Unlocks: posting the save needs no lock. The save clears m_saveScheduled before it copies
    /// the record, so a change either is in that copy or schedules the next save.
    void scheduleSaveLocked(std::unique_lock<std::mutex>& lock)
    {
        const bool pending = std::exchange(m_saveScheduled, true);
        lock.unlock();
        if (pending) {
            return;
        }
        QMetaObject::invokeMethod(
            &m_saveContext,
            [this] {
                {
                    const std::lock_guard<std::mutex> saving(m_recordMutex);
                    m_saveScheduled = false;
                }
                save();
            },
            Qt::QueuedConnection);
    }

    QJsonObject copyRecord() const
    {
        const std::lock_guard<std::mutex> lock(m_recordMutex);
        return toJsonObject(m_preferences);
    }

    /// Empty when the record reached the file; otherwise what the failure said.
    std::optional<std::string> write() noexcept
    {
        try {
            keepFileAsItWas();
            json::toFile(copyRecord(), m_filename);
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }

    void retrySave() noexcept
    {
        const std::optional<std::string> failure = write();
        if (!failure) {
            saved();
            return;
        }
        if (std::find(m_loggedFailures.begin(), m_loggedFailures.end(), *failure) == m_loggedFailures.end()) {
            LOG_WARNING << "Unable to save preferences: " << *failure;
            rememberLogged(*failure);
        }
        m_retryTimer.start();
    }

    void rememberLogged(const std::string& failure)
    {
        if (m_loggedFailures.size() == maxLoggedFailures) {
            m_loggedFailures.erase(m_loggedFailures.begin());
        }
        m_loggedFailures.push_back(failure);
    }

    void saved() noexcept
    {
        if (m_loggedFailures.empty()) {
            return;
        }
        LOG_INFO << "Preferences saved after an earlier failure";
        m_loggedFailures.clear();
        m_retryTimer.stop();
    }

    /// QSaveFile names its copy "name.XXXXXX" (six random letters) beside the file before it
    /// renames it over the file; a kill in between leaves the copy there.
    void removeInterruptedSaves() noexcept
    {
        try {
            const QFileInfo file(m_filename);
            const QRegularExpression leftover(QLatin1Char('^') + QRegularExpression::escape(file.fileName())
                                              + QLatin1String("\\.[A-Za-z0-9]{6}$"));
            const QFileInfoList entries = file.dir().entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
            for (const QFileInfo& entry : entries) {
                if (leftover.match(entry.fileName()).hasMatch() && QFile::remove(entry.filePath())) {
                    LOG_WARNING << "Removed what an interrupted save left: " << entry.filePath();
                }
            }
        } catch (const std::exception& error) {
            LOG_WARNING << "Unable to remove what an interrupted save left: " << error.what();
        }
    }

    void keepFileAsItWas()
    {
        if (m_fileToKeep == KeptFile::none) {
            return;
        }
        const QString backup = m_filename + QLatin1String(".bak");
        QFile::remove(backup);
        if (files::isRegularFile(m_filename) && !QFile::copy(m_filename, backup)) {
            // Better no save than the loss of the only copy.
            BOOST_THROW_EXCEPTION(exception::IoError() << exception::FilePath(backup)
                                                       << exception::ExceptionInfo("cannot keep the file as it was"));
        }
        if (m_fileToKeep == KeptFile::unreadable) {
            LOG_WARNING << "Unreadable preferences file kept as " << backup;
        } else {
            LOG_WARNING << "Preferences file with values replaced by their defaults kept as " << backup;
        }
        m_fileToKeep = KeptFile::none;
    }

    QString m_filename;
    T m_preferences;
    KeptFile m_fileToKeep = KeptFile::none;
    /// A save is posted and has not yet taken its copy of the record.
    bool m_saveScheduled = false;
    mutable std::mutex m_recordMutex;
    /// Causes remembered, so that retries log each once: a few texts of a few hundred bytes each.
    static constexpr std::size_t maxLoggedFailures = 8;
    /// The causes logged since the last successful save, oldest first; empty while saves succeed.
    std::vector<std::string> m_loggedFailures;
    /// Receives the scheduled save and the retries; destroyed with the holder, which drops a save
    /// still pending.
    QObject m_saveContext;
    /// Runs the next try of a failed save; stopped by any save that succeeds.
    QTimer m_retryTimer;
};

} // namespace watcher
