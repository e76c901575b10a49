#pragma once

#include <QObject>

#include <memory>

namespace http {
class HttpServer;
}

namespace velkcontroller {

class CommandsHandler;

/// The cancel service: owns the break server, whose one route cancels the running commands
/// of the command service it shares.
class CommandsHandlerBreaker : public QObject
{
    Q_OBJECT

public:
    /// Takes over the server, which must not be listening yet, and registers its route.
    CommandsHandlerBreaker(std::unique_ptr<http::HttpServer> server, std::shared_ptr<CommandsHandler> commandsHandler,
                           QObject* parent = nullptr);
    /// Stops the server first: no cancel handler runs once the share of the command service goes.
    ~CommandsHandlerBreaker() override;

private:
    std::unique_ptr<http::HttpServer> m_server;
    std::shared_ptr<CommandsHandler> m_commandsHandler;
};

} // namespace velkcontroller
