#pragma once

#include <QByteArray>
#include <QString>

namespace files {

/// The whole content of the regular file at path (symbolic links followed). What is not a regular
/// file (a FIFO, a device, a socket, a directory) is refused without being opened, or, should it
/// take the name meanwhile, without waiting for it: a FIFO would otherwise block its reader until
/// a writer came. Throws exception::IoError with the path and the reason ("not a regular file",
/// or the system's) when the file cannot be read.
QByteArray readRegularFile(const QString& path);

/// Whether path names a regular file (symbolic links followed).
bool isRegularFile(const QString& path);

/// Whether path names something that is not a regular file (symbolic links followed): false when
/// it names nothing, or a regular file.
bool namesOtherThanARegularFile(const QString& path);

} // namespace files
