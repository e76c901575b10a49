/*
 * Serves the cancel-current-operation request on its own server, whose workers run beside the main
 * server's. The request's only effect is to set the commands handler's break flag and answer with
 * an empty object.
 */
#include "velk-controller/CommandsHandlerBreaker.h"

#include "core/ControllerCommands.h"
#include "httpconnector/HttpServer.h"
#include "velk-controller/CommandsHandler.h"

namespace velkcontroller {

CommandsHandlerBreaker::CommandsHandlerBreaker(std::unique_ptr<http::HttpServer> server,
                                               std::shared_ptr<CommandsHandler> commandsHandler, QObject* parent)
    : QObject(parent)
    , m_server(std::move(server))
    , m_commandsHandler(std::move(commandsHandler))
{
    // Runs on the break server's workers, beside the main server's.
    m_server->addRoute(http::HttpMethod::POST, velkcore::cancelCurrentOperationTag,
                       http::HttpServer::NoneToJsonHandler([handler = m_commandsHandler.get()] {
                           handler->setBreakFlag(true);
                           return QJsonObject();
                       }));
}

CommandsHandlerBreaker::~CommandsHandlerBreaker()
{
    // Resetting the server first stops its workers while m_commandsHandler, which the route's raw
    // pointer refers to, is still held.
    m_server.reset();
}

} // namespace velkcontroller
