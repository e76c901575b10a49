/*
 * Gives the end-to-end tests the service's file locations and a handle on a running service
 * binary. ServiceFiles resolves the build's fixed directories through the appkit path helpers and
 * rebuilds them between tests. ServiceProcess starts the binary with extra environment, then waits
 * for it to answer or exit, signals it and gathers its output. LimitedProcess applies a descriptor
 * limit in the child before exec. post() is static and builds a fresh HTTP client on each call, so
 * it shares no state with the process object.
 */
#include "ServiceProcess.h"

#include "json/JsonIo.h"
#include "velk-controller/Paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <csignal>

#include <sys/resource.h>

namespace e2e {

QString ServiceFiles::root()
{
    return QString::fromUtf8(appkit::fsRoot);
}

QString ServiceFiles::configFile(const QString& name)
{
    return QString::fromStdString(appkit::configFile(name.toStdString()));
}

QString ServiceFiles::cacheFile(const QString& name)
{
    return QString::fromStdString(appkit::cacheFile(name.toStdString()));
}

QString ServiceFiles::dumpsDirectory()
{
    return QString::fromStdString(appkit::dumpsPath());
}

QString ServiceFiles::scratchDirectory()
{
    return root() + QStringLiteral("/scratch");
}

QString ServiceFiles::tmpDirectory()
{
    return QString::fromStdString(appkit::tmpPath());
}

// A fatal assertion here returns only from reset(), not from the calling test. Callers in SetUp
// still stop the test, because gtest skips a test body after a fatal failure in SetUp. The dumps
// directory is left in place.
void ServiceFiles::reset()
{
    // Never let a test build wipe the real system directories.
    ASSERT_FALSE(root().isEmpty()) << "end-to-end tests need a build with VELK_FS_ROOT set";
    // The temporary directory stays: the service empties it of files when it starts.
    for (const QString& directory : {QString::fromStdString(appkit::configDirectory()),
                                     QString::fromStdString(appkit::cacheDirectory()), scratchDirectory()}) {
        QDir(directory).removeRecursively();
    }
    // The configuration directory is recreated empty before the sample log settings are copied in,
    // so QFile::copy, which refuses an existing destination, cannot fail on a leftover file.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(appkit::configDirectory())));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(appkit::cacheDirectory())));
    ASSERT_TRUE(QDir().mkpath(scratchDirectory()));
    ASSERT_TRUE(QFile::copy(VELK_SAMPLE_LOG_INI, configFile("velk-controller.log.ini")));
}

void ServiceFiles::writeJson(const QString& path, const QJsonObject& object)
{
    json::toFile(object, path);
}

QJsonObject ServiceFiles::readJson(const QString& path)
{
    return json::fromFile(path);
}

void LimitedProcess::setupChildProcess()
{
    // Runs in the forked child, before exec. Zero leaves the limits inherited from the test
    // process untouched.
    if (descriptorLimit != 0) {
        const rlimit limit{descriptorLimit, descriptorLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

ServiceProcess::~ServiceProcess()
{
    // Kills rather than terminates, so a hung service cannot outlive its test. The bounded wait
    // reaps it, so no zombie is left for the next test's process.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

void ServiceProcess::start(const QStringList& arguments, const QStringList& extraEnvironment)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& variable : extraEnvironment) {
        // A variable without '=' gives -1 here. left(-1) and mid(0) then both return the whole
        // text, so "FOO" becomes a variable FOO whose value is also "FOO".
        const int equals = variable.indexOf('=');
        environment.insert(variable.left(equals), variable.mid(equals + 1));
    }
    m_process.setProcessEnvironment(environment);
    m_process.start(VELK_CONTROLLER_BINARY, arguments);
    ASSERT_TRUE(m_process.waitForStarted(10000));
}

std::optional<int> ServiceProcess::waitForExit(int milliseconds)
{
    // waitForFinished also returns false when the process had already ended before the call. Only
    // a process that is still running means the wait timed out.
    if (!m_process.waitForFinished(milliseconds) && m_process.state() != QProcess::NotRunning) {
        return std::nullopt;
    }
    // On a crash the exit code is taken as the signal number, as a shell reports it. For example,
    // SIGSEGV (11) gives 139, which the crash test expects as 128 + SIGSEGV.
    return m_process.exitStatus() == QProcess::CrashExit ? 128 + m_process.exitCode() : m_process.exitCode();
}

bool ServiceProcess::waitUntilServing(int port, int milliseconds)
{
    // Counts 20 ms per try, about 750 tries by default. Each post can itself wait up to 2 s to
    // connect and 2 s to read, so the wall time can exceed `milliseconds`.
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (post(port, "info", {}, 2).status == 200) {
            return true;
        }
        // Checked after the request, so a service that has already exited returns false at once
        // instead of polling out the full span.
        if (m_process.state() == QProcess::NotRunning) {
            return false;
        }
        QThread::msleep(20);
    }
    return false;
}

void ServiceProcess::signal(int signal)
{
    ::kill(static_cast<pid_t>(m_process.processId()), signal);
}

QString ServiceProcess::output()
{
    // Each read drains the channel, so the text is kept and each call returns everything seen so
    // far. Standard output is appended before standard error, so their relative order is lost.
    m_output += QString::fromUtf8(m_process.readAllStandardOutput());
    m_output += QString::fromUtf8(m_process.readAllStandardError());
    return m_output;
}

Reply ServiceProcess::post(int port, const QString& route, const QJsonObject& body, int readSeconds)
{
    // A failed connection or a timeout leaves the default Reply with status 0. A body that is not
    // a JSON object leaves `body` empty, while `text` still holds the raw reply.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(readSeconds, 0);
    const auto result =
        client.Post(("/api/v1/" + route).toStdString(),
                    QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    Reply reply;
    if (result) {
        reply.status = result->status;
        reply.text = result->body;
        reply.body = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    }
    return reply;
}

} // namespace e2e
