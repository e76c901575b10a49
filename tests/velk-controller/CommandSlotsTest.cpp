#include "httpconnector/HttpServer.h"
#include "velk-controller/CommandSlots.h"

#include <gtest/gtest.h>

#include <cstdint>

using velkcontroller::CommandSlots;

TEST(CommandSlots, WhatTheLimitLeavesAddsUpWithinIt)
{
    std::size_t previousConnections = 0;
    std::size_t previousCommands = 0;
    for (std::uint64_t limit = 0; limit <= 100000; limit += limit < 2048 ? 1 : 97) {
        SCOPED_TRACE(limit);
        const std::size_t connections = http::HttpServer::connectionCap(limit);
        const std::size_t commands = CommandSlots::fromDescriptorLimit(limit);
        ASSERT_GE(connections, 1u);
        ASSERT_LE(connections, http::HttpServer::maxConnections);
        ASSERT_GE(commands, 1u);
        ASSERT_LE(commands, CommandSlots::maxCommands());
        ASSERT_GE(connections, previousConnections);
        ASSERT_GE(commands, previousCommands);
        // Two servers full and every command running, beside the process's own descriptors, once
        // the limit has room for one command beyond the reserve (below, one of each is kept anyway).
        const std::uint64_t used =
            http::HttpServer::descriptorReserve + 2 * connections + commands * CommandSlots::descriptorsPerCommand;
        if (limit >= http::HttpServer::descriptorReserve + 3 * CommandSlots::descriptorsPerCommand) {
            ASSERT_LE(used, limit);
        }
        previousConnections = connections;
        previousCommands = commands;
    }
    // Under the usual 1024, as many commands as the workers serve each keep a connection while
    // they wait for a slot, and the port still has room for more.
    EXPECT_GT(http::HttpServer::connectionCap(1024), http::HttpServer::maxWorkers);
}
