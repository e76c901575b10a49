#pragma once

#include "httpconnector/Httplib.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

namespace e2e {

/// The fixed directories of this build (a test build keeps them inside the build tree).
struct ServiceFiles
{
    static QString root();
    static QString configFile(const QString& name);
    static QString cacheFile(const QString& name);
    static QString dumpsDirectory();
    static QString tmpDirectory();
    /// Files of the tests' own commands; emptied by reset().
    static QString scratchDirectory();

    /// Removes every directory of the service and makes the configuration and cache ones
    /// again, holding only the sample log settings.
    static void reset();
    static void writeJson(const QString& path, const QJsonObject& object);
    static QJsonObject readJson(const QString& path);
};

struct Reply
{
    int status = 0; ///< 0: no reply
    QJsonObject body;
    std::string text;
};

/// A process whose soft and hard descriptor limits are set in the child, before exec; 0: inherited.
class LimitedProcess : public QProcess
{
public:
    unsigned long descriptorLimit = 0;

protected:
    void setupChildProcess() override;
};

/// The real velk-controller binary, started on the files of ServiceFiles.
class ServiceProcess
{
public:
    /// For the next start: both descriptor limits of the service, as `prlimit --nofile` sets them.
    void setDescriptorLimit(unsigned long limit) { m_process.descriptorLimit = limit; }

    ~ServiceProcess();

    void start(const QStringList& arguments = {}, const QStringList& extraEnvironment = {});

    /// Waits (bounded) for the process to end; its exit status as a shell reports it.
    std::optional<int> waitForExit(int milliseconds = 30000);

    /// Waits (bounded) until "info" answers on the port.
    bool waitUntilServing(int port, int milliseconds = 15000);

    void signal(int signal);
    qint64 pid() const { return m_process.processId(); }
    QString output();

    static Reply post(int port, const QString& route, const QJsonObject& body = {}, int readSeconds = 60);

private:
    LimitedProcess m_process;
    QString m_output;
};

} // namespace e2e
