#pragma once

#include "core/FilePartsProcessor.h"
#include "json/JsonText.h"
#include "core/controller/ControllerGeneralSettings.h"
#include "velk-controller/FileUploadProcessor.h"
#include "velk-controller/CommandSlots.h"
#include "velk-controller/Preferences.h"
#include "velk-controller/ShellProcess.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>

#include <atomic>
#include <limits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace http {
class HttpServer;
}

namespace velkcontroller {

/// The command service: runs the configured actions as shell commands, receives files in parts
/// for the upload action and serves the files that the download actions name in parts.
///
/// Handlers run on HTTP worker threads, several at once; the idle-upload check runs on the main
/// thread. m_breakGeneration is atomic; m_releaseType and m_generalSettings are guarded by
/// m_stateMutex; developer-mode switches are serialised by m_switchMutex and renames by
/// m_renameMutex, each held while its signal is emitted; each processor is guarded by its own
/// mutex(); the processor maps never change after construction; everything else is fixed at
/// construction.
class CommandsHandler : public QObject
{
    Q_OBJECT

public:
    /// One configured action; its name is also its route name.
    struct ActionParameters
    {
        QString name;
        QString command;
        /// Milliseconds; negative: the service default; 0: no limit.
        int processTimeout = -1;
    };

    /// The most bytes kept of a command's output, and of its error output; a command that writes
    /// more to either is stopped and gets the failure reply. At its peak a reply costs about six
    /// times the output it carries (the bytes, their Base64 text in UTF-16, then in the JSON value
    /// and in the reply's text): 8 commands writing 4 MiB to both streams at once took the service
    /// to 365-426 MiB resident, 8 with 16 MiB on one stream to 670 MiB.
    static constexpr int maxOutputBytes = 4 * 1024 * 1024;

    /// Takes over the main server, which must not be listening yet, and registers every route:
    /// one per action, in list order, then the fixed ones. A path registered twice throws
    /// exception::DuplicateEntity.
    CommandsHandler(std::unique_ptr<http::HttpServer> server,
                    const velkcore::ControllerGeneralSettings& generalSettings, const QList<ActionParameters>& actions,
                    const Preferences& preferences, QObject* parent = nullptr);
    /// Cancels the running commands and the digests in progress and stops the server, waiting for
    /// its handlers, before any other member goes.
    ~CommandsHandler() override;

    /// The "actions" array of the actions file, in file order. Throws on a missing or invalid file;
    /// an invalid action's error carries its index and key ("2 > command").
    static QList<ActionParameters> loadActions(const QString& path);

    /// Any thread. True cancels every command started before the call, at its next poll; commands
    /// started after it are not affected. False does nothing.
    void setBreakFlag(bool value);

Q_SIGNALS:
    /// Emitted on the worker thread that served the request, in the order in which the changes
    /// apply, before the request is answered: a directly connected slot has run by the time the
    /// client reads the reply. Such a slot must not switch or rename again.
    void releaseTypeChanged(const QString& releaseType);
    void controllerNameChanged(const QString& name);

private:
    friend class CommandsHandlerTestAccess;

    void registerActionRoute(const ActionParameters& action);
    void registerFixedRoutes(const QList<ActionParameters>& actions);

    // Fixed routes; worker threads.
    QJsonObject getPreferences(const QList<ActionParameters>& actions) const;
    QJsonObject getGeneralSettings() const;
    QJsonObject getControllerName() const;
    QJsonObject setControllerName(const QJsonObject& request);
    /// Switches the release type and runs the update action with it; its own failures become the
    /// failure reply.
    QJsonObject setDeveloperMode(const ActionParameters& action, const QJsonObject& request);
    QString releaseType() const;
    void setReleaseType(const QString& releaseType);

    /// Fills and runs one action; its own failures become the failure reply. Only a command that
    /// could not start for want of descriptors throws (runProcess).
    QJsonObject handleCommand(const ActionParameters& action, const QJsonObject& request);

    /// Each "$$word" is replaced by the request member "word" as one single-quoted shell word
    /// (absent, null or empty: nothing), in one pass that never rescans inserted text.
    QString substituteParams(const QString& command, const QJsonObject& request);
    bool containsParams(const QString& command);

    /// Runs "sh -c command" and waits for its end, the time limit or a cancel. A command beyond
    /// the slots waits for one within the same time limit and cancel. One whose output passes
    /// maxOutputBytes on either stream is stopped as a cancel stops it. The failure reply says
    /// which ended it. A start that finds no descriptor free throws exception::http::Exception
    /// with 503: nothing ran, and the same request may come again.
    QJsonObject runProcess(const QString& command, int processTimeout);
    QJsonObject terminate(ShellProcess& process, const QString& message);
    /// The service's environment with RELEASE_TAG set to the release type (made "stable" when
    /// empty); built again only when the release type has changed.
    std::shared_ptr<const ShellProcess::Environment> commandEnvironment();

    // Upload in parts. A request holds the processor's requestMutex() from start to end, the
    // command that consumes a complete file included, so the requests of the upload run one after
    // another; it holds the processor's mutex() only while it writes or checks the file. While the
    // command runs, a cancel answers at once and neither it nor the idle check touches the file.
    // A cancel, and a request that starts another upload, end the digest of a complete file that
    // holds those locks (the processor's interruption()).

    /// Worker thread; the upload action's handler. Writes one part; once every part is present
    /// and the request's MD5 digest matches, runs the action with "filename" set to the full path
    /// and deletes the file. Failures become the failure reply.
    QJsonObject loadFile(const ActionParameters& action, const QJsonObject& param);
    /// Reads the request and writes its part through the action's processor, starting a new upload
    /// (and dropping the previous one) when the file name changes. False, with the reason in
    /// errorStr, for a refused name, size or part. The caller holds the processor's lock.
    bool processFilePart(const QString& action, const QJsonObject& param, QString& errorStr);
    /// Worker thread. Abandons the action's upload and deletes its file; {"filename": its full path,
    /// or "" when none was in progress}. During the upload's command the file stays, for that
    /// request deletes it when the command ends. Removal errors propagate.
    QJsonObject cancelFileUpload(const QString& action);
    /// Main thread, on every m_tempFilesClearTimer tick. Deletes each upload that has had no part
    /// written for longer than m_fileReceiveTimeout. A processor busy with a request or its command
    /// is skipped, so the event loop never waits; it is looked at again on the next tick.
    void removeIdleUploads();

    // Download in parts. The command runs unlocked; replacing, opening and reading the served file
    // happen under the processor's lock. A cancel and a replacing request end the opening digest
    // that holds it (the processor's interruption()).

    /// Worker thread; the download actions' handler. Runs the action, then serves the file named on
    /// the last line of its error output, replacing (and deleting) the file served before; a name
    /// that cannot be served leaves the download as it was.
    QJsonObject processGetFileRequest(const ActionParameters& action, const QJsonObject& param);
    /// Worker thread. One part ("offset", "length") of the file that the action serves, with the
    /// digest of the whole file, as the reply's compact JSON text: a part of several MiB goes
    /// straight from the file's bytes to its Base64 text in the reply.
    json::JsonText getFilePart(const QString& action, const QJsonObject& param);
    /// Worker thread. Closes and deletes the file that the action serves; {"filename": its name}.
    /// Removal errors propagate.
    QJsonObject cancelFileDownload(const QString& action);

    std::unique_ptr<http::HttpServer> m_server;
    velkcore::ControllerGeneralSettings m_generalSettings;
    /// Upload processors by route name; entries fixed at construction.
    const std::map<QString, std::shared_ptr<velkcore::FilePartsProcessor>> m_filePartsProcessors;
    const int m_defaultProcessTimeout;
    /// Milliseconds without a part after which an upload is removed.
    const int m_fileReceiveTimeout;
    /// The commands that may run at once, from the descriptor limit at construction (the process
    /// raises it first).
    CommandSlots m_commandSlots{CommandSlots::fromDescriptorLimit()};
    /// Counts the cancels: a command is cancelled once it differs from its value at the start.
    std::atomic<std::uint64_t> m_breakGeneration{0};
    /// When the last cancel came, on the steady clock (nanoseconds since its epoch): a cancel
    /// also ends the commands whose requests were waiting for a worker then.
    std::atomic<std::int64_t> m_lastBreak{std::numeric_limits<std::int64_t>::min()};
    /// Set once, by the destructor: every running or starting command is cancelled. (The
    /// destructor stops the processors' digests through their interruption().)
    std::atomic<bool> m_stopping{false};
    /// Download processors by route name; entries fixed at construction.
    const std::map<QString, std::shared_ptr<FileUploadProcessor>> m_fileUploadProcessors;
    QString m_releaseType;
    const QProcessEnvironment m_systemEnvironment;
    /// The environment of the commands and the release type it was built for; guarded by
    /// m_stateMutex.
    std::shared_ptr<const ShellProcess::Environment> m_commandEnvironment;
    QString m_commandEnvironmentReleaseType;
    mutable std::mutex m_stateMutex;
    /// Held for a whole developer-mode switch, its command included.
    std::mutex m_switchMutex;
    /// Held for a whole rename, its signal included.
    std::mutex m_renameMutex;
    /// Main thread. Declared last so that it stops before anything it reaches is destroyed.
    QTimer m_tempFilesClearTimer;
};

} // namespace velkcontroller
