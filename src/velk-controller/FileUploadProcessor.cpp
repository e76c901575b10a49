#include "velk-controller/FileUploadProcessor.h"

#include "files/Descriptor.h"
#include "core/FileUtility.h"
#include "qt/Strings.h"
#include "velk-controller/Paths.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

/// Where a command may leave a file to download that the service deletes once it is served.
QStringList temporaryDirectories()
{
    QStringList directories{QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), strings::fromUtf8(appkit::tmpPath())};
    const QString fromEnvironment = qEnvironmentVariable("TMPDIR");
    if (!fromEnvironment.isEmpty()) {
        directories.append(fromEnvironment);
    }
    return directories;
}

} // namespace

namespace velkcontroller {

FileUploadProcessor::~FileUploadProcessor()
{
    try {
        close();
    } catch (...) {
        // A file that cannot be removed now stays behind; nothing may leave a destructor.
    }
}

bool FileUploadProcessor::open(const QString& fileName, QString& errorStr)
{
    // Without blocking: a FIFO would otherwise hold the processor's lock until a writer came.
    files::Descriptor file(::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    // What a removal checks, so that only this file is ever deleted under its name.
    const std::optional<velkcore::FileIdentity> identity =
        file.isValid() ? velkcore::FileIdentity::ofDescriptor(file.get()) : std::nullopt;
    QString reason;
    if (!identity || ::fstat(file.get(), &status) != 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!S_ISREG(status.st_mode)) {
        reason = QStringLiteral("Not a regular file");
    }
    if (!reason.isEmpty()) {
        errorStr = QStringLiteral("Cannot open file %1: %2").arg(fileName, reason);
        return false;
    }

    if (velkcore::denoteSameFile(m_fileName, fileName)) {
        m_file.close();
    } else {
        close();
    }
    // A digest must never be served with a file it was not computed from.
    m_checksum.clear();
    m_fileName = fileName;
    m_identity = identity;
    m_file.open(file.release(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    if (status.st_size == 0) {
        errorStr = QStringLiteral("File %1: is empty").arg(fileName);
        return false;
    }
    try {
        m_checksum = velkcore::md5Digest(m_file, &m_interruption);
    } catch (...) {
        // No part is ever served without its digest; the name and identity stay, so the file is
        // deleted by whoever interrupted (a cancel, the replacing open) or by the destructor.
        m_file.close();
        throw;
    }
    return true;
}

QByteArray FileUploadProcessor::getPart(std::uint64_t offset, std::uint64_t length, QString& errorStr)
{
    const bool validPosition = offset <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    if (!m_file.isOpen() || !validPosition || !m_file.seek(static_cast<qint64>(offset))) {
        errorStr = QStringLiteral("Cannot seek to position %1 in file %2").arg(QString::number(offset), m_fileName);
        return {};
    }
    const std::uint64_t count = partLength(offset, length);
    return count == 0 ? QByteArray() : m_file.read(static_cast<qint64>(count));
}

std::uint64_t FileUploadProcessor::partLength(std::uint64_t offset, std::uint64_t length) const
{
    const std::uint64_t size = fileSize();
    const std::uint64_t remaining = offset < size ? size - offset : 0;
    return std::min({length, remaining, maxPartLength});
}

void FileUploadProcessor::close()
{
    if (m_identity) {
        try {
            // While the file is still open, its inode number cannot pass to a file created since.
            velkcore::removeFileInDirectories(m_fileName, temporaryDirectories(), m_identity);
        } catch (...) {
            // The identity stays, so that the next close tries the removal again.
            m_file.close();
            throw;
        }
    }
    m_file.close();
    // Whatever takes the name from now on belongs to someone else: the served file is deleted once.
    // The name stays, for every later cancel to answer it.
    m_identity.reset();
    m_checksum.clear();
}

QString FileUploadProcessor::fileName() const
{
    return m_fileName;
}

std::uint64_t FileUploadProcessor::fileSize() const
{
    // Once closed, what lies at the name is no longer the served file.
    const qint64 size = m_file.isOpen() ? m_file.size() : 0;
    return static_cast<std::uint64_t>(std::max<qint64>(size, 0));
}

QByteArray FileUploadProcessor::checksum() const
{
    return m_checksum;
}

bool FileUploadProcessor::isOpened() const
{
    return m_file.isOpen();
}

} // namespace velkcontroller
