#pragma once

// The keeper's children: the tool, and the maker's commands with sh -c.
// SIGINT and SIGTERM to the keeper (app/cancel.h's request) are passed on to
// the tool, which then cancels its run; the keeper goes on to the after
// command.

#include <string>
#include <vector>

#include "keeper/keeper.h"

// Runs `program` (a path, or a name looked up in PATH) with `args`. Its
// standard error is copied to `logFd` line by line, the last one kept; it
// gets SIGTERM if the keeper dies first.
ChildExit runToolProcess(const std::string& program, const std::vector<std::string>& args,
                         int logFd);

// `sh -c COMMAND` with the keeper's standard streams.
ChildExit runShellCommand(const std::string& command);

// The tool beside the keeper's own executable, else "uartflash" for PATH.
std::string toolProgram();
