/*
 * Forwards to three of CommandsHandler's private operations (command handling, parameter
 * substitution and parameter detection) so tests and benchmarks can call them directly.
 */
#pragma once

#include "velk-controller/CommandsHandler.h"

namespace velkcontroller {

/// Reaches the command service's private operations from tests and benchmarks.
class CommandsHandlerTestAccess
{
public:
    explicit CommandsHandlerTestAccess(CommandsHandler& handler)
        : m_handler(handler)
    {
    }

    QJsonObject handleCommand(const CommandsHandler::ActionParameters& action, const QJsonObject& request)
    {
        return m_handler.handleCommand(action, request);
    }

    QString substituteParams(const QString& command, const QJsonObject& request)
    {
        return m_handler.substituteParams(command, request);
    }

    bool containsParams(const QString& command) { return m_handler.containsParams(command); }

private:
    // Held by reference, so the wrapped handler must outlive this accessor.
    CommandsHandler& m_handler;
};

} // namespace velkcontroller
