// One login server on loopback for bench/auth_server.sh: a JSON echo route guarded by an
// authoriser that looks tokens up in a map, the same route open to all, the login route with an
// authenticator that gives fresh tokens to anyone, and an "info" route as the reference for
// logins. Prints "port <port>", "token <access token that the map knows>" and "basic <Base64 of
// login:password>", then serves until SIGINT or SIGTERM.

#include "BenchServer.h"

#include "httpconnector/AuthHttpServer.h"
#include "httpconnector/AuthenticateMethod.h"
#include "httpconnector/AuthorizeMethod.h"
#include "log/Log2.h"

#include <QHash>

#include <iostream>

namespace {

using namespace std::chrono_literals;

/// Tokens issued before serving; only read afterwards, so workers share it without a lock.
class MapAuthoriser : public http::AuthorizeMethod
{
public:
    explicit MapAuthoriser(int count)
    {
        for (int index = 0; index < count; ++index) {
            const http::Token token = http::Token::generate(3600s);
            m_tokens.insert(token.value, {token, {{"operator"}}});
            m_last = token.value;
        }
    }

    http::Permissions getPermissions(const QString& accessToken) override
    {
        const auto found = m_tokens.constFind(accessToken);
        if (found == m_tokens.constEnd() || !http::testToken(found->token)) {
            return {};
        }
        return found->permissions;
    }

    QString someToken() const { return m_last; }

private:
    struct Entry
    {
        http::Token token;
        http::Permissions permissions;
    };
    QHash<QString, Entry> m_tokens;
    QString m_last;
};

class TrivialAuthenticator : public http::AuthenticateMethod
{
public:
    http::AuthTokens loginWithCredentials(const http::Credentials& /*credentials*/) override { return issue(); }
    http::AuthTokens loginWithToken(const QString& /*token*/) override { return issue(); }

private:
    static http::AuthTokens issue() { return {http::Token::generate(60s), http::Token::generate(3600s)}; }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: auth_bench <log settings file>\n";
        return 2;
    }
    // Logging as the service configures it: each login writes its Info record.
    const appkit::logger::Log2 log(argv[1]);

    // Every thread started from here on inherits the mask; the main thread waits for the signal.
    const sigset_t stopSignals = bench::blockStopSignals();

    MapAuthoriser authoriser(1000);
    TrivialAuthenticator authenticator;
    const int port = bench::freePort();
    http::AuthHttpServer server({"127.0.0.1", port}, &authenticator, &authoriser, nullptr);
    const http::HttpServer::JsonToJsonHandler echo = [](const QJsonObject& request) { return request; };
    server.addRoute(http::HttpRoute{http::HttpMethod::POST, "echo", {{"operator"}}}, echo);
    server.addRoute(http::HttpRoute{http::HttpMethod::POST, "echo_open", {{http::Permissions::UNAUTHORIZED}}}, echo);
    server.addRoute(http::HttpRoute{http::HttpMethod::POST, "info", {{http::Permissions::UNAUTHORIZED}}},
                    http::HttpServer::NoneToJsonHandler([]() {
                        return QJsonObject{{"version", "0.10.1"}, {"revision", "bench"}};
                    }));
    server.listen();

    std::cout << "port " << port << '\n'
              << "token " << authoriser.someToken().toStdString() << '\n'
              << "basic " << QByteArray("operator:any-password").toBase64().toStdString() << std::endl;

    bench::waitForStopSignal(stopSignals);
    return 0;
}
