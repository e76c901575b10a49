/*
 * Describes one HTTP request (method, path, JSON body) whose parent is the HttpClient that
 * performs it. Callers chain onSuccess/onError/onComplete to connect callbacks to its signals,
 * then call run() to hand the call to that client. The client reports the outcome through
 * setSuccess or setFailed; each emits its result signal and then complete, so complete follows
 * either outcome.
 */
#include "httpconnector/Call.h"

#include "exception/ErrorInfo.h"
#include "exception/MissingEntity.h"
#include "httpconnector/HttpClient.h"
#include "httpconnector/HttpRoute.h"

namespace http {

Call::Call(QObject* parent)
    : QObject(parent)
{
}

Call::Call(HttpMethod::Value method, QString path, QJsonObject body, gsl::not_null<HttpClient*> parent)
    : QObject(parent.get())
    , m_method(method)
    , m_path(std::move(path))
    , m_body(std::move(body))
{
}

HttpMethod::Value Call::method() const
{
    return m_method;
}

const QJsonObject& Call::body() const
{
    return m_body;
}

QString Call::path(int version) const
{
    return resolvePath(version, m_path);
}

void Call::run()
{
    // A Call made with the plain QObject constructor, or whose parent is not an HttpClient, has no
    // client and throws MissingEntity.
    auto* client = qobject_cast<HttpClient*>(parent());
    if (client == nullptr) {
        BOOST_THROW_EXCEPTION(exception::MissingEntity() << exception::ExceptionInfo("the call has no client"));
    }
    client->run(this);
}

Call& Call::onSuccess(const std::function<void(const QJsonObject&)>& callback)
{
    if (callback) {
        // An empty function is skipped; with this as context, the connection ends when the Call is
        // destroyed.
        connect(this, &Call::successJson, this, callback);
    }
    return *this;
}

Call& Call::onSuccess(const std::function<void(const std::string&)>& callback)
{
    if (callback) {
        connect(this, &Call::successText, this, [callback](const QString& result) { callback(result.toStdString()); });
    }
    return *this;
}

Call& Call::onError(const std::function<void(int, const QString&)>& callback)
{
    if (callback) {
        connect(this, &Call::error, this, callback);
    }
    return *this;
}

Call& Call::onComplete(const std::function<void()>& callback)
{
    if (callback) {
        connect(this, &Call::complete, this, callback);
    }
    return *this;
}

void Call::setSuccess(const QJsonObject& result)
{
    Q_EMIT successJson(result);
    // Emitted after the result, so completion callbacks see it handled.
    Q_EMIT complete();
}

void Call::setSuccess(const std::string& result)
{
    Q_EMIT successText(QString::fromUtf8(result.data(), static_cast<int>(result.size())));
    Q_EMIT complete();
}

void Call::setFailed(int code, const QString& text)
{
    Q_EMIT error(code, text);
    Q_EMIT complete();
}

} // namespace http
