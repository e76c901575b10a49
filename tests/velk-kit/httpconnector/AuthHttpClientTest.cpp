/*
 * Tests AuthHttpClient, which posts a login to /api/v1/login with Basic credentials for an empty
 * token or a Bearer token otherwise. It reports each result through one authenticated or
 * authenticationFailed signal emitted on a pool thread. Most tests run it against an
 * AuthHttpServer on loopback, whose UserTableAuthenticator checks a fixed table and can hold
 * logins to make their order visible. Others use a ScriptedPeer that answers with a fixed raw
 * reply and records the request. Outcomes gathers the signals under a mutex so that the test
 * thread can wait for a count.
 */
#include "AuthTestDoubles.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ScriptedPeer.h"
#include "TestHelpers.h"

#include "httpconnector/AuthHttpClient.h"
#include "httpconnector/AuthHttpServer.h"
#include "httpconnector/AuthenticateMethod.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/Httplib.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using appkit::logger::SeverityLevel;
using http::AuthHttpClient;
using http::AuthTokens;
using http::Credentials;
using testsupport::FullBacklogListener;
using testsupport::LogCapture;
using testsupport::LoopbackServer;
using testsupport::ScriptedPeer;
using testsupport::waitFor;

namespace {

using namespace std::chrono_literals;

// An ASCII pair that the loopback authenticator knows.
const Credentials alice{"alice", "pa55-word-secret"};
// A login and password outside ASCII, used to check that credentials travel as UTF-8.
const Credentials operatorUtf8{QString::fromUtf8("оператор"), QString::fromUtf8("pässwörd-密码")};

/// Logs in the users of its table and renews any refresh token it gave; refuses the rest with
/// 401. While held, each login waits (at most 30 s) until released.
class UserTableAuthenticator : public http::AuthenticateMethod
{
public:
    // The table maps each login to its password.
    explicit UserTableAuthenticator(QMap<QString, QString> passwords)
        : m_passwords(std::move(passwords))
    {
    }

    // The call is recorded before any hold, so waitForLogins counts logins that are still waiting.
    // An unknown login or a wrong password throws a 401 response error, which the server turns
    // into its reply.
    AuthTokens loginWithCredentials(const Credentials& credentials) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_credentialCalls.append(credentials.login + "|" + credentials.password);
        waitWhileHeld(lock);
        if (!m_passwords.contains(credentials.login) || m_passwords.value(credentials.login) != credentials.password) {
            BOOST_THROW_EXCEPTION(
                exception::http::responseError(http::HttpCode::Unauthorized, "Wrong login or password"));
        }
        return issue();
    }

    // Accepts only refresh tokens issued by this authenticator. Their expiry is not checked here.
    AuthTokens loginWithToken(const QString& token) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_tokenCalls.append(token);
        waitWhileHeld(lock);
        if (!m_refreshTokens.contains(token)) {
            BOOST_THROW_EXCEPTION(exception::http::responseError(http::HttpCode::Unauthorized, "Token is not valid"));
        }
        return issue();
    }

    // While held, every later login blocks in waitWhileHeld until release, or for at most 30 s.
    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        // Wakes held logins and anyone waiting in waitForLogins.
        m_changed.notify_all();
    }

    /// Waits (bounded) until that many logins have reached the authenticator in all.
    bool waitForLogins(int count)
    {
        // Returns false if fewer than count logins arrived within 20 s.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [this, count]() { return logins() >= count; });
    }

    QStringList credentialCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_credentialCalls;
    }

    QStringList tokenCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tokenCalls;
    }

private:
    int logins() const { return m_credentialCalls.size() + m_tokenCalls.size(); }

    // Notifies first so that waitForLogins sees the call just recorded. wait_for gives up the lock
    // while it waits, so other logins can record themselves meanwhile.
    void waitWhileHeld(std::unique_lock<std::mutex>& lock)
    {
        m_changed.notify_all();
        m_changed.wait_for(lock, 30s, [this]() { return !m_held; });
    }

    AuthTokens issue()
    {
        // The access token lasts 60 s and the refresh token an hour. The refresh token is
        // remembered so that a later token login with it succeeds.
        const AuthTokens tokens{http::Token::generate(60s), http::Token::generate(3600s)};
        m_refreshTokens.append(tokens.refreshToken.value);
        return tokens;
    }

    const QMap<QString, QString> m_passwords;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex, like every list below.
    bool m_held = false;
    QStringList m_credentialCalls;
    QStringList m_tokenCalls;
    // Every refresh token issued, the only ones loginWithToken accepts.
    QStringList m_refreshTokens;
};

/// What the client signalled; the signals arrive on pool threads.
class Outcomes
{
public:
    // DirectConnection runs the lambdas on the emitting pool thread. They capture the shared State
    // rather than this, so that the storage they write outlives a race with this object's
    // destruction. m_context as the receiver ends both connections when Outcomes is destroyed.
    explicit Outcomes(AuthHttpClient& client)
    {
        QObject::connect(
            &client, &AuthHttpClient::authenticated, &m_context,
            [state = m_state](const AuthTokens& tokens) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->tokens.push_back(tokens);
            },
            Qt::DirectConnection);
        QObject::connect(
            &client, &AuthHttpClient::authenticationFailed, &m_context,
            [state = m_state]() {
                std::lock_guard<std::mutex> lock(state->mutex);
                ++state->failures;
            },
            Qt::DirectConnection);
    }

    std::vector<AuthTokens> tokens() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->tokens;
    }

    int failures() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->failures;
    }

    // One login gives one signal of either kind, so this is the number of logins finished.
    int count() const { return static_cast<int>(tokens().size()) + failures(); }

    /// Waits (bounded) until that many signals have arrived in all.
    bool waitForCount(int count, std::chrono::milliseconds limit = 30s) const
    {
        // Polls until count signals have arrived or the limit has passed.
        return waitFor([this, count]() { return this->count() >= count; }, limit);
    }

private:
    struct State
    {
        std::mutex mutex;
        std::vector<AuthTokens> tokens;
        int failures = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    QObject m_context;
};

/// A reply of the scripted peer: the status line, the header lines (each ending in CRLF), the body.
std::string rawReply(const std::string& statusLine, const std::string& headers, const std::string& body)
{
    // Content-Length is set from the body's size. An empty headers string gives a reply whose only
    // header is Content-Length.
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"
           + body;
}

/// TCP_NODELAY of this process's socket connected to the loopback port (the client and the
/// peer share the test process); -1 when there is none.
int noDelayOfConnectionTo(int port)
{
    // Only the client's socket has the peer's port as its remote end. The peer's accepted socket
    // has the client's port as its remote end, and a listening socket has none. So the first match
    // is the client's connection.
    for (int socket = 0; socket < 1024; ++socket) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port) {
            int value = -1;
            length = sizeof(value);
            ::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length);
            // If getsockopt fails, value keeps -1.
            return value;
        }
    }
    return -1;
}

/// A login reply whose refresh token is "r", expiring 2 s after the steady clock's epoch.
const std::string tokensBody = R"({"access_token":{"value":"a","secs_from_epoch":1},)"
                               R"("refresh_token":{"value":"r","secs_from_epoch":2}})";

// base64 of "login:password" in UTF-8, the form expected after "Basic ".
std::string basicText(const Credentials& credentials)
{
    return (credentials.login + ":" + credentials.password).toUtf8().toBase64().toStdString();
}

/// A login server on loopback whose authenticator knows alice and a login outside ASCII.
class AuthHttpClientTest : public ::testing::Test
{
protected:
    std::unique_ptr<AuthHttpClient> makeClient(int port, const Credentials& credentials = alice) const
    {
        return std::make_unique<AuthHttpClient>(http::ConnectionSettings{"127.0.0.1", port}, credentials, nullptr);
    }

    int serverPort() const { return m_loopback.port(); }

    /// One login with the token, waited for; the client's signals.
    std::unique_ptr<Outcomes> loginOnce(AuthHttpClient& client, const http::Token& token = {}) const
    {
        auto outcomes = std::make_unique<Outcomes>(client);
        client.authenticate(token);
        EXPECT_TRUE(outcomes->waitForCount(1));
        return outcomes;
    }

    // Counts only warnings with this prefix from the capture kept for the whole fixture.
    std::vector<testsupport::LogRecord> warnings() const
    {
        return m_log.find(SeverityLevel::Warning, "Authentication request failed");
    }

    LogCapture m_log;
    UserTableAuthenticator m_authenticator{
        {{alice.login, alice.password}, {operatorUtf8.login, operatorUtf8.password}}};
    authtest::TableAuthoriser m_acceptsNothing;
    // Each server made by the loopback is an AuthHttpServer backed by this fixture's authenticator
    // and authoriser.
    LoopbackServer m_loopback{[this](const http::ConnectionSettings& settings) -> std::unique_ptr<http::HttpServer> {
                                  return std::make_unique<http::AuthHttpServer>(settings, &m_authenticator,
                                                                                &m_acceptsNothing, nullptr);
                              },
                              [](http::HttpServer&) {}};
};

} // namespace

// An empty token means a credentials login. The issued access and refresh tokens are 40 characters
// each and differ from each other.
TEST_F(AuthHttpClientTest, EmptyTokenLogsInWithTheCredentials)
{
    const auto client = makeClient(serverPort());
    const auto outcomes = loginOnce(*client);
    ASSERT_EQ(outcomes->tokens().size(), 1u);
    EXPECT_EQ(outcomes->failures(), 0);
    EXPECT_EQ(m_authenticator.credentialCalls(), QStringList{"alice|pa55-word-secret"});
    EXPECT_TRUE(m_authenticator.tokenCalls().isEmpty());

    const AuthTokens tokens = outcomes->tokens().front();
    EXPECT_EQ(tokens.accessToken.value.size(), 40);
    EXPECT_EQ(tokens.refreshToken.value.size(), 40);
    EXPECT_NE(tokens.accessToken.value, tokens.refreshToken.value);
    EXPECT_TRUE(warnings().empty());
}

// The refresh token is sent even with a zero expiry point. The server sees one token call, and the
// credentials count stays at 1 from the first login.
TEST_F(AuthHttpClientTest, TokenLogsInWithBearerOnlyWhateverItsExpiry)
{
    const auto client = makeClient(serverPort());
    const auto first = loginOnce(*client);
    ASSERT_EQ(first->tokens().size(), 1u);
    http::Token refresh = first->tokens().front().refreshToken;
    refresh.expirationPoint = http::Token::TimePoint(); // long expired: sent all the same

    const auto renewed = loginOnce(*client, refresh);
    ASSERT_EQ(renewed->tokens().size(), 1u);
    EXPECT_EQ(m_authenticator.tokenCalls(), QStringList{refresh.value});
    EXPECT_EQ(m_authenticator.credentialCalls().size(), 1);
    EXPECT_NE(renewed->tokens().front().refreshToken.value, refresh.value);
}

TEST_F(AuthHttpClientTest, CredentialsTravelAsUtf8)
{
    const auto client = makeClient(serverPort(), operatorUtf8);
    const auto outcomes = loginOnce(*client);
    EXPECT_EQ(outcomes->tokens().size(), 1u);
    EXPECT_EQ(m_authenticator.credentialCalls(), QStringList{operatorUtf8.login + "|" + operatorUtf8.password});
}

TEST_F(AuthHttpClientTest, SendsOnePostWithTheAuthorizationOnly)
{
    struct Case
    {
        const char* name;
        QString token;
        std::string authorization;
    };
    const Case cases[] = {
        {"empty token", "", "Basic " + basicText(operatorUtf8)},
        {"token", "0123abc", "Bearer 0123abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(rawReply("200 OK", "Content-Type: application/json\r\n", tokensBody),
                          ScriptedPeer::Mode::ReplyAndClose);
        const auto client = makeClient(peer.port(), operatorUtf8);
        const auto outcomes = loginOnce(*client, http::Token{c.token, {}});
        ASSERT_EQ(outcomes->tokens().size(), 1u);
        EXPECT_EQ(outcomes->tokens().front().refreshToken.value, "r");
        // secs_from_epoch 2 in the reply becomes a point 2 s after the steady clock's epoch.
        EXPECT_EQ(outcomes->tokens().front().refreshToken.expirationPoint, http::Token::TimePoint(2s));

        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        const testsupport::PeerRequest& request = requests.front();
        EXPECT_EQ(request.line, "POST /api/v1/login HTTP/1.1");
        EXPECT_EQ(request.headers.count("authorization"), 1u);
        EXPECT_EQ(request.header("authorization"), c.authorization);
        EXPECT_EQ(request.header("content-length"), "0");
        EXPECT_EQ(request.header("content-type"), "<none>");
    }
}

// The silent peer never answers. Once it has a request, the client's socket is inspected for
// TCP_NODELAY while the connection is still open.
TEST_F(AuthHttpClientTest, ConnectsWithNoDelay)
{
    auto silent = std::make_unique<ScriptedPeer>("", ScriptedPeer::Mode::Silent);
    const auto client = makeClient(silent->port());
    Outcomes outcomes(*client);
    client->authenticate({});
    ASSERT_TRUE(waitFor([&silent]() { return !silent->requests().empty(); }));
    EXPECT_EQ(noDelayOfConnectionTo(silent->port()), 1);

    silent.reset(); // closes the connection: the login fails in transport
    ASSERT_TRUE(outcomes.waitForCount(1));
    EXPECT_EQ(outcomes.failures(), 1);
}

// Each misbehaving peer, and the refused login, gives exactly one failure signal and one warning.
// A transport error logs httplib's error number with status 500. A reply that is not 200, or a 200
// whose Content-Type is not exactly application/json, logs Error 0 and the status, for example
// 415. A body that cannot be parsed logs a fixed prefix and the exception's text.
TEST_F(AuthHttpClientTest, EachFailureLogsItsNumbersAndSignalsOnce)
{
    ScriptedPeer closing("", ScriptedPeer::Mode::ReplyAndClose);
    ScriptedPeer withCharset(rawReply("200 OK", "Content-Type: application/json; charset=utf-8\r\n", tokensBody));
    ScriptedPeer withoutType(rawReply("200 OK", "", tokensBody));
    ScriptedPeer noContent(rawReply("204 No Content", "Content-Type: application/json\r\n", ""));
    ScriptedPeer noRefresh(rawReply("200 OK", "Content-Type: application/json\r\n",
                                    R"({"access_token":{"value":"a","secs_from_epoch":1}})"));
    ScriptedPeer notJson(rawReply("200 OK", "Content-Type: application/json\r\n", "[1]"));
    ScriptedPeer elsewhere(rawReply("200 OK", "Content-Type: application/json\r\n", tokensBody));
    const std::string elsewhereUrl = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/api/v1/login";
    ScriptedPeer redirecting(rawReply("302 Found", "Location: " + elsewhereUrl + "\r\n", ""));
    struct Case
    {
        const char* name;
        int port;
        Credentials credentials;
        std::string record; ///< the Warning record, or its start when it ends with what()
        const char* detail; ///< a text that what() holds, if the record carries it
    };
    // A port with nothing listening on it, so the connection is refused.
    const int closed = testsupport::freePort();
    const auto transport = [](httplib::Error error) {
        return "Authentication request failed. Error = " + std::to_string(static_cast<int>(error)) + ", status = 500";
    };
    const auto replied = [](int status) {
        return "Authentication request failed. Error = 0, status = " + std::to_string(status);
    };
    const std::string otherError = "Authentication request failed with a code = 500 ";
    const Case cases[] = {
        {"nothing listens", closed, alice, transport(httplib::Error::Connection), nullptr},
        {"peer closes without a reply", closing.port(), alice, transport(httplib::Error::Read), nullptr},
        {"refused login", serverPort(), {"alice", "wrong"}, replied(401), nullptr},
        {"redirect, not followed", redirecting.port(), alice, replied(302), nullptr},
        {"204", noContent.port(), alice, replied(204), nullptr},
        {"JSON with a charset", withCharset.port(), alice, replied(415), nullptr},
        {"no content type", withoutType.port(), alice, replied(415), nullptr},
        {"no refresh token", noRefresh.port(), alice, otherError, "[exception::json::jsonKey_*] = refresh_token"},
        {"not an object", notJson.port(), alice, otherError, "UnexpectedType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto client = makeClient(c.port, c.credentials);
        const auto outcomes = loginOnce(*client);
        EXPECT_EQ(outcomes->failures(), 1);
        EXPECT_TRUE(outcomes->tokens().empty());

        const auto records = log.find(SeverityLevel::Warning, "Authentication request failed");
        ASSERT_EQ(records.size(), 1u);
        if (c.detail == nullptr) {
            EXPECT_EQ(records.front().message, c.record);
        } else {
            EXPECT_EQ(records.front().message.rfind(c.record, 0), 0u) << records.front().message;
            EXPECT_NE(records.front().message.find(c.detail), std::string::npos) << records.front().message;
        }
    }
    // The redirect target got no request, so the 302 was reported rather than followed.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Attempts to a full accept queue go unanswered. The client must give up after about 3 s, accepted
// between 2.9 s and 6 s, and log ConnectionTimeout. The test is skipped when the kernel answers
// anyway.
TEST_F(AuthHttpClientTest, GivesUpAnUnansweredConnectionAfterThreeSeconds)
{
    FullBacklogListener unanswered;
    if (!unanswered.reliable()) {
        GTEST_SKIP() << "this kernel answered every connection attempt to a full accept queue";
    }
    const auto client = makeClient(unanswered.port());
    Outcomes outcomes(*client);
    const auto start = std::chrono::steady_clock::now();
    client->authenticate({});
    ASSERT_TRUE(outcomes.waitForCount(1, 60s)); // the kernel alone would try for about two minutes
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6s);
    EXPECT_EQ(outcomes.failures(), 1);
    const auto records = warnings();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().message, "Authentication request failed. Error = "
                                           + std::to_string(static_cast<int>(httplib::Error::ConnectionTimeout))
                                           + ", status = 500");
}

// A token holding CR, LF or NUL fails before any request reaches the server. The authenticator
// sees no token call and the server logs no "Authentication request from" record, yet each attempt
// still ends in one failure signal and one warning.
TEST_F(AuthHttpClientTest, RefusesATokenThatWouldBreakTheHeaderLine)
{
    const QString tokens[] = {
        "abc\r\nX-Injected: 1",
        "abc\ndef",
        "abc\rdef",
        QString("abc") + QChar(0) + "def",
    };
    const auto client = makeClient(serverPort());
    for (const QString& token : tokens) {
        SCOPED_TRACE(token.toStdString());
        LogCapture log;
        const auto outcomes = loginOnce(*client, http::Token{token, {}});
        EXPECT_EQ(outcomes->failures(), 1);
        const auto records = log.find(SeverityLevel::Warning, "Authentication request failed with a code = 500 ");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records.front().message.find("a refresh token may not hold CR, LF or NUL"), std::string::npos);
    }
    EXPECT_TRUE(m_authenticator.tokenCalls().isEmpty());
    EXPECT_TRUE(m_log.find(SeverityLevel::Info, "Authentication request from").empty());
}

// With logins held, both requests reach the server before either is answered, so the client does
// not queue the second behind the first. Each login then gets its own tokens.
TEST_F(AuthHttpClientTest, TwoQuickLoginsRunSideBySide)
{
    const auto client = makeClient(serverPort());
    Outcomes outcomes(*client);
    m_authenticator.hold();
    client->authenticate({});
    client->authenticate({});
    // Both requests reach the server before either is answered.
    EXPECT_TRUE(m_authenticator.waitForLogins(2));
    m_authenticator.release();
    ASSERT_TRUE(outcomes.waitForCount(2));
    const auto tokens = outcomes.tokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[0].refreshToken.value, tokens[1].refreshToken.value);
    EXPECT_EQ(m_authenticator.credentialCalls().size(), 2);
}

// reset blocks until the held login, released 200 ms later from another thread, has finished and
// signalled. That is why the token count is read at once, without waiting.
TEST_F(AuthHttpClientTest, DestructionWaitsForTheLoginInFlight)
{
    auto client = makeClient(serverPort());
    Outcomes outcomes(*client);
    m_authenticator.hold();
    client->authenticate({});
    ASSERT_TRUE(m_authenticator.waitForLogins(1));
    std::thread releaser([this]() {
        std::this_thread::sleep_for(200ms);
        m_authenticator.release();
    });
    client.reset();
    // The login ended, signal included, before the client was gone.
    EXPECT_EQ(outcomes.tokens().size(), 1u);
    releaser.join();
}

// The slot deletes the client inside its own signal on a pool thread. The flag shows that the slot
// ran past the delete.
TEST_F(AuthHttpClientTest, ASlotMayDestroyTheClient)
{
    auto* client = makeClient(serverPort()).release();
    QObject context;
    std::atomic<bool> destroyed{false};
    QObject::connect(
        client, &AuthHttpClient::authenticated, &context,
        [client, &destroyed]() {
            delete client;
            destroyed = true;
        },
        Qt::DirectConnection);
    client->authenticate({});
    EXPECT_TRUE(waitFor([&destroyed]() { return destroyed.load(); }, 30s));
}

TEST_F(AuthHttpClientTest, TokensReachAReceiverInAnotherThread)
{
    const auto client = makeClient(serverPort());
    QObject receiver; // lives in this thread: the signal is queued
    std::vector<AuthTokens> received;
    QObject::connect(client.get(), &AuthHttpClient::authenticated, &receiver,
                     [&received](const AuthTokens& tokens) { received.push_back(tokens); });
    client->authenticate({});
    EXPECT_TRUE(waitFor(
        [&received]() {
            // The connection is queued to this thread, so processing events here delivers it.
            // received is only touched on this thread.
            QCoreApplication::processEvents();
            return !received.empty();
        },
        30s));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front().accessToken.value.size(), 40);
}

// The client starts with a port where nothing listens and an unknown user. The setters replace
// both, read back as set, and the next login uses them.
TEST_F(AuthHttpClientTest, SettersApplyToTheNextLogin)
{
    const auto client = makeClient(testsupport::freePort(), {"nobody", "nothing"});
    const http::ConnectionSettings settings{"127.0.0.1", serverPort()};
    client->setConnectionSettings(settings);
    client->setCredentials(operatorUtf8);
    EXPECT_EQ(client->connectionSettings(), settings);
    EXPECT_EQ(client->credentials().login, operatorUtf8.login);
    EXPECT_EQ(client->credentials().password, operatorUtf8.password);

    const auto outcomes = loginOnce(*client);
    EXPECT_EQ(outcomes->tokens().size(), 1u);
    EXPECT_EQ(m_authenticator.credentialCalls(), QStringList{operatorUtf8.login + "|" + operatorUtf8.password});
}

// Runs a successful login, a renewal, a wrong password, an unknown token and a token with CR LF.
// It then scans every captured record for each password, Basic text and token. At least three
// warnings show that the failures were logged.
TEST_F(AuthHttpClientTest, SecretsNeverReachTheLog)
{
    const auto client = makeClient(serverPort(), operatorUtf8);
    const auto first = loginOnce(*client);
    ASSERT_EQ(first->tokens().size(), 1u);
    const AuthTokens issued = first->tokens().front();
    const auto renewed = loginOnce(*client, issued.refreshToken);
    ASSERT_EQ(renewed->tokens().size(), 1u);
    const Credentials wrong{operatorUtf8.login, "wr0ng-pa55-secret"};
    client->setCredentials(wrong);
    EXPECT_EQ(loginOnce(*client)->failures(), 1);
    EXPECT_EQ(loginOnce(*client, http::Token{"stale-refresh-secret", {}})->failures(), 1);
    // Only the part before CR LF is looked for in the log.
    EXPECT_EQ(loginOnce(*client, http::Token{"injected-secret\r\nX: 1", {}})->failures(), 1);

    const std::vector<std::string> secrets{
        operatorUtf8.password.toStdString(),
        wrong.password.toStdString(),
        basicText(operatorUtf8),
        basicText(wrong),
        issued.accessToken.value.toStdString(),
        issued.refreshToken.value.toStdString(),
        renewed->tokens().front().accessToken.value.toStdString(),
        renewed->tokens().front().refreshToken.value.toStdString(),
        "stale-refresh-secret",
        "injected-secret",
    };
    const auto records = m_log.records();
    ASSERT_GE(warnings().size(), 3u);
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret);
        for (const auto& record : records) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        }
    }
}
