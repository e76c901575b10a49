#include "httpconnector/AuthHttpClient.h"

#include "exception/ErrorInfo.h"
#include "exception/InvalidValue.h"
#include "httpconnector/AuthUtils.h"
#include "httpconnector/Definitions.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/HttpRoute.h"
#include "httpconnector/Httplib.h"
#include "log/Log2.h"
#include "qt/Strings.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <condition_variable>
#include <ctime>
#include <optional>

namespace http {

namespace {

constexpr int apiVersion = 1;
/// Whole seconds a connection attempt may take.
constexpr time_t DefaultConnectionTimeout = 3;
const std::string jsonContentType = "application/json";

/// The client whose login this pool thread is running, while it runs.
thread_local const AuthHttpClient* t_loginOf = nullptr;

} // namespace

/// The logins started and not yet ended. Guarded by mutex.
struct AuthHttpClient::Tasks
{
    /// Held by a login for its whole run on its pool thread; ends it even when an exception of
    /// no std::exception kind leaves the login.
    class Running
    {
    public:
        Running(Tasks& tasks, const AuthHttpClient* client)
            : m_tasks(tasks)
        {
            t_loginOf = client;
        }
        ~Running()
        {
            t_loginOf = nullptr;
            std::lock_guard<std::mutex> lock(m_tasks.mutex);
            --m_tasks.running;
            m_tasks.ended.notify_all();
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Tasks& m_tasks;
    };

    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

AuthHttpClient::AuthHttpClient(const ConnectionSettings& connectionSettings, const Credentials& credentials,
                               QObject* parent)
    : QObject(parent)
    , m_connectionSettings(connectionSettings)
    , m_credentials(credentials)
    , m_tasks(std::make_shared<Tasks>())
{
    // A connection made with a function pointer does not register the argument type that moc
    // names: without this, a receiver in another thread never gets the tokens.
    qRegisterMetaType<AuthTokens>();
}

AuthHttpClient::~AuthHttpClient()
{
    // Destroyed by a slot that one of its logins called directly: that login ends only after
    // this returns, and touches nothing of the client once its signal has returned.
    const int callingLogin = t_loginOf == this ? 1 : 0;
    std::unique_lock<std::mutex> lock(m_tasks->mutex);
    m_tasks->ended.wait(lock, [this, callingLogin]() { return m_tasks->running <= callingLogin; });
}

void AuthHttpClient::authenticate(const Token& refreshToken)
{
    {
        std::lock_guard<std::mutex> lock(m_tasks->mutex);
        ++m_tasks->running;
    }
    // The pool owns the task; the task shares the count, which may outlive the client.
    QtConcurrent::run(QThreadPool::globalInstance(), [this, tasks = m_tasks, refreshToken]() {
        const Tasks::Running running(*tasks, this);
        login(refreshToken);
    });
}

void AuthHttpClient::setConnectionSettings(const ConnectionSettings& connectionSettings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectionSettings = connectionSettings;
}

ConnectionSettings AuthHttpClient::connectionSettings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectionSettings;
}

void AuthHttpClient::setCredentials(const Credentials& credentials)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials = credentials;
}

Credentials AuthHttpClient::credentials() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_credentials;
}

void AuthHttpClient::login(const Token& refreshToken)
{
    std::optional<AuthTokens> tokens;
    try {
        httplib::Client connection = createConnection(refreshToken);
        const httplib::Result result = connection.Post(resolvePath(apiVersion, loginPath).toLatin1().toStdString());
        checkResult(result);
        tokens = parseAuthResponseBody(QByteArray::fromStdString(result->body));
    } catch (const exception::http::Exception& error) {
        // The message may be the reply body: not logged.
        LOG_WARNING << "Authentication request failed. Error = " << exception::http::httpErrorInfo(error)
                    << ", status = " << static_cast<int>(exception::http::responseErrorStatus(error));
    } catch (const std::exception& error) {
        LOG_WARNING << "Authentication request failed with a code = "
                    << "500"
                    << " " << error.what();
    }
    // Outside the try: an exception thrown by a slot connected directly is not a failed login.
    if (tokens) {
        Q_EMIT authenticated(*tokens);
    } else {
        Q_EMIT authenticationFailed();
    }
}

httplib::Client AuthHttpClient::createConnection(const Token& refreshToken) const
{
    ConnectionSettings settings;
    Credentials credentials;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        settings = m_connectionSettings;
        credentials = m_credentials;
    }
    httplib::Client connection(strings::toUtf8(settings.host), settings.port);
    connection.set_connection_timeout(DefaultConnectionTimeout, 0);
    connection.set_tcp_nodelay(true);
    if (refreshToken.value.isEmpty()) {
        // UTF-8, as RFC 7617 says and the login server reads them.
        connection.set_basic_auth(strings::toUtf8(credentials.login), strings::toUtf8(credentials.password));
    } else {
        if (breaksHeaderLine(refreshToken.value)) {
            BOOST_THROW_EXCEPTION(exception::InvalidValue()
                                  << exception::ExceptionInfo("a refresh token may not hold CR, LF or NUL"));
        }
        connection.set_bearer_token_auth(refreshToken.value.toLatin1().toStdString());
    }
    return connection;
}

void AuthHttpClient::checkResult(const httplib::Result& result)
{
    if (!result || result.error() != httplib::Error::Success) {
        BOOST_THROW_EXCEPTION(exception::http::Exception()
                              << exception::http::HttpErrorInfo(static_cast<int>(result.error()))
                              << exception::http::ResponseMessage("Authentication request failed"));
    }
    if (result->status != static_cast<int>(HttpCode::Ok)) {
        BOOST_THROW_EXCEPTION(exception::http::Exception()
                              << exception::http::ResponseStatus(static_cast<HttpCode>(result->status))
                              << exception::http::ResponseMessage(result->body));
    }
    if (result->get_header_value("Content-Type") != jsonContentType) {
        BOOST_THROW_EXCEPTION(
            exception::http::responseError(HttpCode::UnsupportedMediaType, "Response content type error"));
    }
}

} // namespace http
