#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "messaging/disk_reserve.h"
#include "app/headless_host.h"
#include "app/process_memory.h"
#include "app/server_command_line.h"
#include "state/server_state.h"
#include "base/errors.h"
#include "base/event_log.h"

#ifdef FRAMECHAT_HAVE_QT
#include <QApplication>
#include <QGuiApplication>

#include "app/tform1.h"
#endif

namespace {

// The program folder is the executable's own, even when started through a symbolic link.
std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::current_path() / "framechat-server";
  return exe;
}

#ifdef FRAMECHAT_HAVE_QT
// Qt aborts the process when a display it was told about cannot be opened, so try in a child.
bool DisplayUsable(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM")) return true;
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(STDERR_FILENO);
    QGuiApplication probe(argc, argv);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
// Qt's own warnings go to standard error as single lines, except the notes about a desktop
// session a service never has ("XDG_RUNTIME_DIR not set"), which would only fill the log.
void QtMessages(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message.startsWith(QLatin1String("QStandardPaths: "))) return;
  const std::string line = message.toStdString() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace framechat;
  LimitAllocatorArenas();
  ServerOptions options;
  ServerConfig config;
  // Everything about the command line is settled before anything is bound or written.
  try {
    options = ParseServerCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      std::fputs(ServerUsageText().c_str(), stdout);
      return 0;
    }
    if (options.version) {
      std::fputs(ServerVersionText().c_str(), stdout);
      return 0;
    }
    config = ConfigFor(options, ExecutablePath(), std::filesystem::current_path());
  } catch (const ServerUsageError& e) {
    std::fprintf(stderr, "framechat-server: %s\n", e.what());
    return 2;
  }
#ifdef FRAMECHAT_HAVE_QT
  // Qt sees none of our options: they are not its own.
  int qtArgc = 1;
  const bool window = DisplayUsable(qtArgc, argv);
#endif
  if (options.log) {
    try {
      // The log stops short of the space the accounts need for their saves.
      OpenEventLog(options.logFile, [config] { return DiskReserve(config); });
    } catch (const Error& e) {
      std::fprintf(stderr, "framechat-server: --log: %s\n", e.what());
      return 2;
    }
  }
  if (!config.tlsAbsent.empty()) {
    LogEvent(config.tlsAbsent);
    std::fprintf(stderr, "framechat-server: %s\n", config.tlsAbsent.c_str());
  }
  int status = 0;
#ifdef FRAMECHAT_HAVE_QT
  qInstallMessageHandler(QtMessages);
  if (window) {
    try {
      QApplication app(qtArgc, argv);
      auto* form = new TForm1(config);
      form->show();
      app.exec();
      delete form;
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
  } else {
    status = HeadlessHost(config).Run();
  }
#else
  status = HeadlessHost(config).Run();
#endif
  CloseEventLog();
  return status;
}
