#pragma once

#include "httpconnector/HttpMethod.h"

#include <gsl/pointers>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace http {

class HttpClient;

/// One request of an HttpClient and its outcome. Made by HttpClient::httpGet and its siblings
/// (the client stays its Qt parent and owner); register the callbacks, then run() it once.
///
/// A started call ends with exactly one of successJson, successText or error, then complete,
/// all emitted on the pool thread that ran it; then it deletes itself (deleteLater, carried out
/// in the client's thread). Callbacks registered here run in the client's thread, in the order
/// of emission. A call dropped by HttpClient::setSettings never signals.
class Call : public QObject
{
    Q_OBJECT
    friend class HttpClient;

public:
    /// A call without a method (UNDEFINED), path or body; run with an HttpClient as its parent,
    /// it ends with error 500.
    explicit Call(QObject* parent = nullptr);

    HttpMethod::Value method() const;
    /// The request object: the body of PUT, POST and DELETE, the query parameters of GET.
    const QJsonObject& body() const;
    /// The URL path of the route name for that API version ("/api/v<version>/<name>").
    QString path(int version) const;

    /// Starts the call through its parent client. Called once, in the client's thread, after
    /// the callbacks are registered. Throws exception::MissingEntity when the parent is no
    /// HttpClient.
    void run();

    /// Each registration adds one callback, run in the client's thread; an empty one is ignored.
    Call& onSuccess(const std::function<void(const QJsonObject&)>& callback);
    /// Receives the text of successText as UTF-8.
    Call& onSuccess(const std::function<void(const std::string&)>& callback);
    Call& onError(const std::function<void(int, const QString&)>& callback);
    Call& onComplete(const std::function<void()>& callback);

Q_SIGNALS:
    void complete();
    void successJson(const QJsonObject& result);
    void successText(const QString& result);
    /// code: a cpp-httplib transport error number when no reply arrived, else the reply's
    /// status; 500 when an exception ended the call.
    void error(int code, const QString& text);

private:
    Call(HttpMethod::Value method, QString path, QJsonObject body, gsl::not_null<HttpClient*> parent);

    // Emit the result signal, then complete; called on the pool thread that runs the call.
    void setSuccess(const QJsonObject& result);
    /// The bytes are decoded as UTF-8 over their full length, bytes of value 0 included.
    void setSuccess(const std::string& result);
    void setFailed(int code, const QString& text);

    HttpMethod::Value m_method = HttpMethod::UNDEFINED;
    QString m_path;
    QJsonObject m_body;
};

} // namespace http
