#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

/// Helpers that many suites share: files, bounded waits, and the Base64 and MD5 forms in which
/// the command service carries bytes.
namespace testsupport {

/// Creates or replaces the file with exactly these bytes. Records a fatal failure of the current
/// test when it cannot (wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test there).
void writeFile(const QString& path, const QByteArray& content);

/// The file's bytes, or "<missing>" when it cannot be read, so that no expected content, not
/// even an empty one, matches a file that is not there.
QByteArray readFile(const QString& path);

/// Polls the condition every 10 ms until it holds or the limit has passed; whether it held.
/// Sleeps the calling thread, so no Qt event is processed meanwhile.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Makes a FIFO at path (mode 0600); false when it cannot.
bool makeFifo(const QString& path);

/// Runs work on a thread of its own; whether it returns within 10 s while nobody writes into the
/// FIFO at fifo (a reader that waits for a writer would wait for ever). When it does not, writers
/// open and close the FIFO until work returns, so that the thread ends before this does. work
/// must not throw.
bool returnsWithoutAWriter(const QString& fifo, const std::function<void()>& work);

/// Another thread holds mutex now (tried without waiting; the caller must not hold it).
bool heldElsewhere(std::mutex& mutex);

/// The process exists and is not a zombie.
bool isProcessAlive(qint64 pid);

/// The bytes in Base64, as a JSON string of a request or a reply.
QString base64(const QByteArray& bytes);

/// The bytes that a Base64 JSON string holds; empty for a value that is not a string.
QByteArray decoded(const QJsonValue& value);

/// The bytes that the reply's Base64 member under that key holds.
QByteArray decoded(const QJsonObject& reply, const char* key);

/// Marks the file or directory immutable, or no longer so: not even root can then remove it (or,
/// for a directory, an entry in it), which is how a test makes a removal fail. False when the file
/// system or the process's rights do not allow it.
bool setImmutable(const QString& path, bool immutable);

/// A writable directory that lies outside every directory that the service deletes served files
/// in (/tmp, /var/tmp, $TMPDIR, Qt's temporary path; its own lies inside those or inside the build
/// tree's fsroot): the current directory (the build tree) when it lies elsewhere, else /dev/shm,
/// else the home directory. Empty when none fits. Links resolved.
QString directoryOutsideTemporaryOnes();

/// The MD5 digest (16 raw bytes) of the bytes.
QByteArray md5(const QByteArray& bytes);

/// The command service's failure reply, as its peers read it: {"exit_status": "CrashExit",
/// "error_output": the Base64 of the UTF-8 message}.
QJsonObject failureReply(const QString& message);

} // namespace testsupport
