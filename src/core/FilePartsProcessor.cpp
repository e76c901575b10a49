#include "core/FilePartsProcessor.h"

#include "files/Descriptor.h"
#include "core/FileUtility.h"
#include "exception/IoError.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using exception::systemError;
using exception::throwIoError;
using files::Descriptor;

/// Opens path as a regular file, never through a symbolic link in its last component and without
/// blocking (a FIFO would wait for its other end). The descriptor, or -1 with the reason in error.
int openRegularFile(const QString& path, int flags, std::string& error)
{
    files::Descriptor file(
        ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file.isValid()) {
        error = systemError(errno);
        return -1;
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        error = systemError(errno);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "not a regular file";
        return -1;
    }
    return file.release();
}

bool fitsFilePosition(std::uint64_t value)
{
    return value <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

/// Writes all of content; the errno of the failure otherwise.
int writeAll(int descriptor, const QByteArray& content)
{
    const char* data = content.constData();
    std::size_t left = static_cast<std::size_t>(content.size());
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

/// Removes the file that initFile has just created and cannot use; a failure leaves it behind,
/// as the error that made initFile give up is the one to report.
void discardCreatedFile(const QString& name, const std::optional<velkcore::FileIdentity>& identity)
{
    try {
        velkcore::removeFileIfExists(name, identity);
    } catch (const std::exception&) {
        // Start-up empties the temporary directory of what is left.
    }
}

} // namespace

namespace velkcore {

FilePartsProcessor::~FilePartsProcessor()
{
    try {
        clear(true);
    } catch (...) {
        // A file that cannot be removed now stays behind; nothing may leave a destructor.
    }
}

void FilePartsProcessor::initFile(const QString& name, std::size_t partsCount, std::uint64_t size)
{
    if (!m_fileName.isEmpty() && name == m_fileName) {
        // The upload in progress starts again from nothing: its own file goes first.
        removeFileIfExists(m_fileName, m_identity);
    }
    // Created here or not at all: whatever is at the name already (a link to another file, another
    // program's file) is not this upload's to write, truncate or delete.
    const Descriptor file(
        ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file.isValid()) {
        const int error = errno;
        throwIoError(name, error == EEXIST ? std::string("cannot create the file: another file is there, which this "
                                                         "upload did not create; it is left as it is")
                                           : "cannot create the file: " + systemError(error));
    }
    const std::optional<FileIdentity> identity = FileIdentity::ofDescriptor(file.get());
    const int identityError = identity ? 0 : errno;
    int sizeError = fitsFilePosition(size) ? 0 : EFBIG;
    if (identity && sizeError == 0 && ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
        sizeError = errno;
    }
    if (!identity || sizeError != 0) {
        // Nobody would know of the file: the idle check and a cancel only see the processor's.
        discardCreatedFile(name, identity);
        if (!identity) {
            throwIoError(name, "cannot inspect the file: " + systemError(identityError));
        }
        throwIoError(name, "cannot size the file to " + std::to_string(size) + " bytes: " + systemError(sizeError));
    }
    clear(false);
    {
        const std::lock_guard<std::mutex> lock(m_nameMutex);
        m_fileName = name;
    }
    m_identity = identity;
    m_filePartsReceived.assign(partsCount, false);
    m_partsMissing = partsCount;
    m_fileSize = size;
    m_lastUpdated = QDateTime::currentDateTimeUtc();
}

bool FilePartsProcessor::processFilePart(const QByteArray& content, std::size_t index, std::uint64_t offset,
                                         QString& errorStr)
{
    if (index >= m_filePartsReceived.size()) {
        errorStr = QStringLiteral("Index of file part (%1) exceeds parts count (%2)")
                       .arg(index)
                       .arg(m_filePartsReceived.size());
        return false;
    }
    std::string openError;
    const Descriptor file(openRegularFile(m_fileName, O_RDWR, openError));
    if (!file.isValid()) {
        errorStr = QStringLiteral("Failed to open file %1").arg(m_fileName);
        return false;
    }
    if (!isTheUploadsFile(file.get())) {
        errorStr = QStringLiteral("File %1 was replaced since the upload started").arg(m_fileName);
        return false;
    }
    if (!fitsFilePosition(offset) || ::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        const int error = fitsFilePosition(offset) ? errno : EINVAL;
        errorStr = QStringLiteral("Cannot seek to position %1 within file: %2")
                       .arg(QString::number(offset), QString::fromStdString(systemError(error)));
        return false;
    }
    if (const int error = writeAll(file.get(), content)) {
        // Some of the part may be on disk: only a full reading gives the file's digest now.
        m_digest.invalidate();
        errorStr = QStringLiteral("Error occurred during writing: %1").arg(QString::fromStdString(systemError(error)));
        return false;
    }
    m_digest.add(offset, content);
    if (!m_filePartsReceived[index]) {
        m_filePartsReceived[index] = true;
        --m_partsMissing;
    }
    m_lastUpdated = QDateTime::currentDateTimeUtc();
    return true;
}

void FilePartsProcessor::clear(bool removeFile)
{
    if (removeFile && !m_fileName.isEmpty()) {
        removeFileIfExists(m_fileName, m_identity);
    }
    {
        const std::lock_guard<std::mutex> lock(m_nameMutex);
        m_fileName.clear();
    }
    m_filePartsReceived.clear();
    m_filePartsReceived.shrink_to_fit();
    m_identity.reset();
    m_partsMissing = 0;
    m_fileSize = 0;
    m_commandRunning = false;
    m_lastUpdated = QDateTime();
    m_digest.restart();
}

QString FilePartsProcessor::fileName() const
{
    return m_fileName;
}

std::uint64_t FilePartsProcessor::fileSize() const
{
    return m_fileSize;
}

QDateTime FilePartsProcessor::lastUpdated() const
{
    return m_lastUpdated;
}

bool FilePartsProcessor::fileReceived() const
{
    return m_partsMissing == 0;
}

bool FilePartsProcessor::isCurrentUpload(const QString& name) const
{
    const std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_fileName == name;
}

QByteArray FilePartsProcessor::fileChecksum() const
{
    std::string error;
    const Descriptor descriptor(openRegularFile(m_fileName, O_RDONLY, error));
    QFile file;
    if (!descriptor.isValid() || !isTheUploadsFile(descriptor.get())
        || !file.open(descriptor.get(), QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5);
    }
    if (std::optional<QByteArray> digest = m_digest.digest(file, &m_interruption)) {
        return *digest;
    }
    file.seek(0);
    return md5Digest(file, &m_interruption);
}

bool FilePartsProcessor::isTheUploadsFile(int descriptor) const
{
    const std::optional<FileIdentity> identity = FileIdentity::ofDescriptor(descriptor);
    return identity && m_identity && *identity == *m_identity;
}

void FilePartsProcessor::setCommandRunning(bool running)
{
    m_commandRunning = running;
}

bool FilePartsProcessor::commandRunning() const
{
    return m_commandRunning;
}

} // namespace velkcore
