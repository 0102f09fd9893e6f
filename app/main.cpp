#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/headless_host.h"
#include "app/process_memory.h"
#include "app/server_program.h"
#include "base/event_log.h"

#ifdef FRAMECHAT_HAVE_QT
#include <QApplication>
#include <QGuiApplication>

#include "app/tform1.h"
#endif

namespace {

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
  // Everything about the command line is settled before anything is bound or written.
  const ServerLaunch launch =
      ReadServerCommandLine("framechat-server", std::vector<std::string>(argv + 1, argv + argc));
  if (launch.exitStatus) return *launch.exitStatus;
  const ServerConfig& config = launch.config;
#ifdef FRAMECHAT_HAVE_QT
  // Qt sees none of our options: they are not its own.
  int qtArgc = 1;
  const bool window = DisplayUsable(qtArgc, argv);
#endif
  if (!OpenServerLog("framechat-server", launch)) return 2;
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
