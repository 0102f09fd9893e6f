/*
 * Turns a program's arguments into a ServerLaunch, then opens the event log that launch asks for.
 * The caller's own options are pulled out first, so the shared parser sees just what remains, and
 * ConfigFor then builds the configuration from the parsed options. That configuration is filled in
 * only when exitStatus stays unset, so check exitStatus before using it or calling OpenServerLog.
 */
#include "app/server_program.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/log_events.h"
#include "base/errors.h"
#include "base/event_log.h"
#include "messaging/disk_reserve.h"

namespace framechat {

namespace {

// The program folder is the executable's own, even when started through a symbolic link.
std::filesystem::path ExecutablePath(const std::string& program) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, program is joined to the current folder; an absolute program
  // replaces that folder in the join.
  if (ec) exe = std::filesystem::current_path() / program;
  return exe;
}

// Takes the program's own options out of args, into own.
void TakeOwnOptions(std::vector<std::string>& args, const std::vector<std::string>& names,
                    std::map<std::string, std::string>& own) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Without '=', find gives npos and the whole word is the name: "--ready-fd=3" and "--ready-fd"
    // both yield "--ready-fd".
    const std::string name = a.substr(0, a.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      rest.push_back(a);
    } else if (name.size() < a.size()) {
      // "--name=" stores an empty value, and a repeated option keeps its last one.
      own[name] = a.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      // The next word is the value even if it starts with dashes; the increment stops the loop
      // reading it again.
      own[name] = args[++i];
    } else {
      throw ServerUsageError(name + " wants a value");
    }
  }
  args = std::move(rest);
}

}  // namespace

ServerLaunch ReadServerCommandLine(const std::string& program, std::vector<std::string> args,
                                   const std::vector<std::string>& ownOptions) {
  ServerLaunch launch;
  try {
    TakeOwnOptions(args, ownOptions, launch.own);
    launch.options = ParseServerCommandLine(args);
    if (launch.options.help) {
      std::fputs(ServerUsageText().c_str(), stdout);
      launch.exitStatus = 0;
      return launch;
    }
    if (launch.options.version) {
      std::fputs(ServerVersionText().c_str(), stdout);
      launch.exitStatus = 0;
      return launch;
    }
    // Help and version have returned by now, so they work even where ConfigFor would refuse the
    // folder or certificate.
    launch.config =
        ConfigFor(launch.options, ExecutablePath(program), std::filesystem::current_path());
  } catch (const ServerUsageError& e) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    launch.exitStatus = 2;
  }
  return launch;
}

bool OpenServerLog(const std::string& program, const ServerLaunch& launch) {
  if (launch.options.log) {
    try {
      // The log stops short of the space the accounts need for their saves.
      OpenEventLog(launch.options.logFile,
                   [config = launch.config] { return DiskReserve(config); });
    } catch (const Error& e) {
      std::fprintf(stderr, "%s: --log: %s\n", program.c_str(), e.what());
      return false;
    }
  }
  // Follows the opening of the log, so that this event can reach it.
  if (!launch.config.tlsAbsent.empty()) {
    LogEvent(launch.config.tlsAbsent);
    std::fprintf(stderr, "%s: %s\n", program.c_str(), launch.config.tlsAbsent.c_str());
  }
  return true;
}

}  // namespace framechat
