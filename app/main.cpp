#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/headless_host.h"
#include "app/process_memory.h"
#include "state/server_state.h"

#ifdef FRAMECHAT_HAVE_QT
#include <QApplication>
#include <QGuiApplication>

#include "app/tform1.h"
#endif

namespace {

framechat::ServerConfig FixedConfig() {
  framechat::ServerConfig config;
  // The program folder is the executable's own, even when started through a symbolic link.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::current_path() / "framechat-server";
  config.programFolder = exe.parent_path();
  config.executableName = exe.filename().string();
  config.workingFolder = std::filesystem::current_path();
  return config;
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
#endif

}  // namespace

int main(int argc, char** argv) {
  framechat::LimitAllocatorArenas();
  framechat::ServerConfig config = FixedConfig();
#ifdef FRAMECHAT_HAVE_QT
  if (DisplayUsable(argc, argv)) {
    try {
      QApplication app(argc, argv);
      auto* form = new framechat::TForm1(config);
      form->show();
      app.exec();
      delete form;
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
    return 0;
  }
#else
  (void)argc;
  (void)argv;
#endif
  return framechat::HeadlessHost(config).Run();
}
