#pragma once

#include <cstdio>

#include "client/command_line.h"

namespace framechat {

// Runs one command of the command line against the server and returns its exit code. Results
// go to out as plain text, messages to err; a password comes from standard input or the
// terminal as the options say. Nothing is thrown.
int RunOneShot(const ClientOptions& options, std::FILE* out, std::FILE* err);

}  // namespace framechat
