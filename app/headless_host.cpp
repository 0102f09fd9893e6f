#include "app/headless_host.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "app/close_signal.h"
#include "app/log_events.h"
#include "app/reload.h"
#include "control/operator_services.h"
#include "messaging/limits.h"
#include "messaging/notice.h"

namespace framechat {

HeadlessHost::HeadlessHost(ServerConfig config, Reporter report)
    : config_(std::move(config)), report_(std::move(report)) {}

void HeadlessHost::Report(const std::string& message) {
  // On standard error the line below already is in the log.
  if (EventLogOnFile()) LogEvent(events::ErrorShown(message));
  // Connection threads report too; one line at a time.
  MutexLock lock(reportMutex_);
  if (report_) {
    report_(message);
  } else {
    // One write for the whole line, so that a log on the same standard error cannot cut in.
    const std::string line = message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

int HeadlessHost::Run() {
  int closeFd = InstallCloseSignals();
  ServerCore core(config_, nullptr, [this](const std::string& message) { Report(message); });

  bool timerCreated = false;
  try {
    core.Start([&] { timerCreated = true; });
  } catch (const std::exception& e) {
    Report(e.what());
  }
  port_ = core.port();
  if (!core.state().Server || !core.state().Server->active()) {
    core.Stop();
    return 1;
  }
  control::OperatorServices operatorServices(
      core.state(), [&core] { return ReloadServer("framechatctl", core.state()); },
      [this](const std::string& message) { Report(message); });
  operatorServices.Start();
  metricsPort_ = operatorServices.metricsPort();

  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + limits::kNoticeInterval;
  for (;;) {
    int timeout = -1;
    if (timerCreated) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    }
    pollfd p{closeFd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    const TakenSignals taken = r > 0 ? TakeSignals(closeFd) : TakenSignals{};
    if (taken.reload) {
      try {
        ReloadServer("SIGHUP", core.state());
      } catch (const std::exception& e) {
        Report(e.what());
      }
    }
    if (const int signal = taken.close; signal != 0) {
      LogEvent(events::CloseRequested(CloseSignalName(signal)));
      try {
        core.SaveAtClose();
        break;
      } catch (const std::exception& e) {
        // As with the window: the server goes on, and the next close tries the save again.
        Report(e.what());
      }
    }
    if (timerCreated && Clock::now() >= nextTick) {
      // Ticks that fell due while busy do not pile up.
      nextTick = Clock::now() + limits::kNoticeInterval;
      try {
        BroadcastNotice(core.state());
      } catch (const std::exception& e) {
        Report(e.what());
      }
    }
  }
  operatorServices.Stop();
  core.Stop();
  return 0;
}

}  // namespace framechat
