#pragma once

#include "exception/IoError.h"
#include "json/JsonIo.h"
#include "json/JsonParser.h"
#include "log/Log2.h"

#include <QFile>
#include <QString>

#include <exception>

namespace watcher {

/// Keeps one settings record together with its file: loaded over the record's defaults at
/// construction, saved by save() and at destruction. Neither load nor save throws; failures are
/// logged at Warning and the record in memory stays as it was.
///
/// A file that exists but cannot be read is kept beside it (name + ".bak") before the first save
/// replaces it, so a damaged or hand-edited file is never silently lost.
///
/// Main thread only: a holder has no lock.
template <typename T>
class PreferencesHolder
{
public:
    explicit PreferencesHolder(QString filename)
        : m_filename(std::move(filename))
    {
        load();
    }

    ~PreferencesHolder() { save(); }

    PreferencesHolder(const PreferencesHolder&) = delete;
    PreferencesHolder& operator=(const PreferencesHolder&) = delete;

    T& get() { return m_preferences; }
    const T& get() const { return m_preferences; }

    void save() noexcept
    {
        try {
            keepUnreadableFile();
            json::toFile(toJsonObject(m_preferences), m_filename);
        } catch (const std::exception& error) {
            LOG_WARNING << "Unable to save preferences: " << error.what();
        }
    }

    void load() noexcept
    {
        try {
            m_preferences = FromJsonConverter<T>::get(json::fromFile(m_filename));
            m_unreadableFileToKeep = false;
        } catch (const std::exception& error) {
            m_unreadableFileToKeep = QFile::exists(m_filename);
            LOG_WARNING << "Unable to load preferences: " << error.what();
        }
    }

private:
    void keepUnreadableFile()
    {
        if (!m_unreadableFileToKeep) {
            return;
        }
        const QString backup = m_filename + QLatin1String(".bak");
        QFile::remove(backup);
        if (QFile::exists(m_filename) && !QFile::copy(m_filename, backup)) {
            // Better no save than the loss of the only copy.
            BOOST_THROW_EXCEPTION(exception::IoError() << exception::FilePath(backup)
                                                       << exception::ExceptionInfo("cannot keep the unreadable file"));
        }
        LOG_WARNING << "Unreadable preferences file kept as " << backup;
        m_unreadableFileToKeep = false;
    }

    QString m_filename;
    T m_preferences;
    bool m_unreadableFileToKeep = false;
};

} // namespace watcher
