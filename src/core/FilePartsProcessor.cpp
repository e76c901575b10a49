#include "core/FilePartsProcessor.h"

#include "core/FileUtility.h"
#include "exception/IoError.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

/// Owns one descriptor, opened without following a symbolic link in the last component.
class Descriptor
{
public:
    Descriptor(const QString& path, int flags)
        : m_descriptor(::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0666))
    {
    }
    ~Descriptor()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    bool isValid() const { return m_descriptor >= 0; }
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

std::string systemError(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

[[noreturn]] void throwIoError(const QString& path, const std::string& what, int error)
{
    BOOST_THROW_EXCEPTION(exception::IoError() << exception::FilePath(path)
                                               << exception::ExceptionInfo(what + ": " + systemError(error)));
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
    clear(false);
    m_fileName = name;
    m_filePartsReceived.assign(partsCount, false);
    m_partsMissing = partsCount;

    const Descriptor file(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file.isValid()) {
        const int error = errno;
        throwIoError(name, "cannot create the file", error);
    }
    const std::string sizeError = "cannot size the file to " + std::to_string(size) + " bytes";
    if (!fitsFilePosition(size)) {
        throwIoError(name, sizeError, EFBIG);
    }
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
        const int error = errno;
        throwIoError(name, sizeError, error);
    }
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
    const Descriptor file(m_fileName, O_RDWR | O_CREAT);
    if (!file.isValid()) {
        errorStr = QStringLiteral("Failed to open file %1").arg(m_fileName);
        return false;
    }
    if (!fitsFilePosition(offset) || ::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        const int error = fitsFilePosition(offset) ? errno : EINVAL;
        errorStr = QStringLiteral("Cannot seek to position %1 within file: %2")
                       .arg(QString::number(offset), QString::fromStdString(systemError(error)));
        return false;
    }
    if (const int error = writeAll(file.get(), content)) {
        errorStr = QStringLiteral("Error occurred during writing: %1").arg(QString::fromStdString(systemError(error)));
        return false;
    }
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
        removeFileIfExists(m_fileName);
    }
    m_fileName.clear();
    m_filePartsReceived.clear();
    m_filePartsReceived.shrink_to_fit();
    m_partsMissing = 0;
    m_lastUpdated = QDateTime();
}

QString FilePartsProcessor::fileName() const
{
    return m_fileName;
}

QDateTime FilePartsProcessor::lastUpdated() const
{
    return m_lastUpdated;
}

bool FilePartsProcessor::fileReceived() const
{
    return m_partsMissing == 0;
}

QByteArray FilePartsProcessor::fileChecksum() const
{
    const Descriptor descriptor(m_fileName, O_RDONLY);
    QFile file;
    if (!descriptor.isValid() || !file.open(descriptor.get(), QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5);
    }
    return md5Digest(file);
}

} // namespace velkcore
