#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "base/errors.h"

// How a command of the terminal client that failed ends: its exit code (command_line.h) and
// the words on standard error, both from what failed. One switch names every kind, so that a
// new kind cannot change an exit code unseen (-Wswitch).
namespace framechat {

int ExitCodeFor(ErrorKind kind);

// The message for standard error after "framechat: ", without a line end.
std::string ShowFailure(const Error& error);

// Writes "framechat: " and the words of failure to err and returns its exit code; a failure
// that is no Error is a broken connection.
int ReportFailure(const std::exception& failure, std::FILE* err);

}  // namespace framechat
