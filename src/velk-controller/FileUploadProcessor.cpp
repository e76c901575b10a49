#include "velk-controller/FileUploadProcessor.h"

#include "core/FileUtility.h"

#include <algorithm>
#include <limits>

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
    m_file.close();
    // A digest must never be served with a file it was not computed from.
    m_checksum.clear();
    m_file.setFileName(fileName);
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        errorStr = QStringLiteral("Cannot open file %1: %2").arg(fileName, m_file.errorString());
        return false;
    }
    if (m_file.size() == 0) {
        errorStr = QStringLiteral("File %1: is empty").arg(fileName);
        return false;
    }
    m_checksum = velkcore::md5Digest(m_file);
    return true;
}

QByteArray FileUploadProcessor::getPart(std::uint64_t offset, std::uint64_t length, QString& errorStr)
{
    const bool validPosition = offset <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    if (!m_file.isOpen() || !validPosition || !m_file.seek(static_cast<qint64>(offset))) {
        errorStr = QStringLiteral("Cannot seek to position %1 in file %2")
                       .arg(QString::number(offset), m_file.fileName());
        return {};
    }
    const auto size = static_cast<std::uint64_t>(std::max<qint64>(m_file.size(), 0));
    const std::uint64_t remaining = offset < size ? size - offset : 0;
    const std::uint64_t count = std::min({length, remaining, maxPartLength});
    return count == 0 ? QByteArray() : m_file.read(static_cast<qint64>(count));
}

void FileUploadProcessor::close()
{
    m_file.close();
    if (!m_file.fileName().isEmpty()) {
        velkcore::removeFileIfExists(m_file.fileName());
    }
}

QString FileUploadProcessor::fileName() const
{
    return m_file.fileName();
}

std::uint64_t FileUploadProcessor::fileSize() const
{
    return static_cast<std::uint64_t>(std::max<qint64>(m_file.size(), 0));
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
