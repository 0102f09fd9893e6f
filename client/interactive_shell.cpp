#include "client/interactive_shell.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "client/client_limits.h"
#include "client/client_requests.h"
#include "client/command_line.h"
#include "client/incoming.h"
#include "client/password_input.h"
#include "client/progress_bar.h"
#include "client/screen_text.h"
#include "transport/errors.h"
#include "transport/fd.h"
#include "transport/texts.h"

namespace framechat {

namespace {

using Clock = std::chrono::steady_clock;

// How long quitting waits for the replies to what was sent last.
constexpr std::chrono::milliseconds kQuitGrace{5000};

// Signals arrive as readable bytes on a descriptor, so that the loop handles them between its
// other work and no handler runs inside readline. The mask is restored when the loop ends.
class SignalReader {
 public:
  SignalReader() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGWINCH, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
    fd_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~SignalReader() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

  int fd() const { return fd_.get(); }
  // The next pending signal, or 0.
  int Next() {
    signalfd_siginfo info{};
    return ::read(fd_.get(), &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo)
                                                                : 0;
  }

 private:
  sigset_t saved_{};
  Fd fd_;
};

}  // namespace

InteractiveShell::InteractiveShell(FrameClient client, std::string address)
    : client_(std::move(client)),
      address_(std::move(address)),
      editor_([this](std::optional<std::string> line) { OnLine(std::move(line)); }) {
  client_.SetSendStall(client_limits::kSendStall);
}

std::string InteractiveShell::Prompt() const {
  const std::string& account = presence_.account();
  return (account.empty() ? std::string("framechat") : SafeText(account)) + "> ";
}

int InteractiveShell::Run() {
  SignalReader signals;
  Print("connected to " + address_ + "; /help lists the commands\n");
  try {
    SendNameRequest(client_);
  } catch (const Error& e) {
    ConnectionEnded(ShowConnectionError(e));
  }
  editor_.Start(Prompt());
  while (!done_) {
    DrainFrames();
    if (done_) break;
    fd_set readable;
    FD_ZERO(&readable);
    int top = std::max(client_.fd(), signals.fd());
    FD_SET(client_.fd(), &readable);
    if (signals.fd() >= 0) FD_SET(signals.fd(), &readable);
    const bool keys = !editor_.inputEnded() && !quitting_ && !editor_.paused();
    if (keys) FD_SET(STDIN_FILENO, &readable);
    timeval wait{};
    timeval* waitFor = nullptr;
    if (quitting_) {
      auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(quitDeadline_ - Clock::now());
      if (left.count() <= 0) break;
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000);
      wait.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
      waitFor = &wait;
    }
    int r = ::select(top + 1, &readable, nullptr, nullptr, waitFor);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ConnectionEnded(std::string("select: ") + std::strerror(errno));
      break;
    }
    if (r == 0) break;  // quitting, and the last replies did not come in time
    if (FD_ISSET(client_.fd(), &readable)) DrainFrames();
    // Keys before signals: a Ctrl-C typed after some text must find that text in the line.
    if (keys && !done_ && FD_ISSET(STDIN_FILENO, &readable)) editor_.OnInput();
    if (signals.fd() >= 0 && FD_ISSET(signals.fd(), &readable)) {
      for (int s = signals.Next(); s != 0; s = signals.Next()) {
        if (s == SIGWINCH) {
          editor_.Resize();
        } else if (s == SIGINT && editor_.onTerminal() && !quitting_) {
          editor_.Interrupt();
        } else {
          done_ = true;  // SIGTERM, SIGHUP, or a second Ctrl-C while quitting
        }
      }
    }
  }
  editor_.Stop();
  return exitCode_;
}

void InteractiveShell::DrainFrames() {
  try {
    while (!done_) {
      auto frame = client_.Receive(std::chrono::milliseconds(0), client_limits::kMaxIncomingBody);
      if (!frame) break;
      OnFrame(*frame);
    }
  } catch (const Error& e) {
    std::string why = ShowConnectionError(e);
    for (const auto& [token, pending] : heartbeats_) {
      if (pending.purpose == PendingHeartbeat::Purpose::kUpload) {
        why += " (\"" + SafeText(pending.fileName) +
               "\" was not stored: the server refuses some names, such as its own program's)";
      }
    }
    ConnectionEnded(why);
  }
}

void InteractiveShell::ConnectionEnded(const std::string& why) {
  Print("framechat: " + why + "\n");
  done_ = true;
  exitCode_ = kExitConnection;
}

void InteractiveShell::OnFrame(const Frame& frame) {
  Incoming in = ReadIncoming(frame);
  using Type = Incoming::Type;
  if (in.type == Type::kHeartbeatReply && !in.lines.empty()) {
    auto it = heartbeats_.find(in.lines[0]);
    if (it != heartbeats_.end()) {
      PendingHeartbeat pending = it->second;
      heartbeats_.erase(it);
      const std::string confirmation = in.lines.size() > 1 ? SafeText(in.lines.back()) : "";
      switch (pending.purpose) {
        case PendingHeartbeat::Purpose::kPing: {
          auto us =
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - pending.sent);
          char took[32];
          std::snprintf(took, sizeof took, "%.1f ms", static_cast<double>(us.count()) / 1000.0);
          Print("pong: " + confirmation + " (" + took + ")\n");
          break;
        }
        case PendingHeartbeat::Purpose::kUpload:
          Print("sent " + SafeText(pending.fileName) + " (" + std::to_string(pending.size) +
                " bytes)\n");
          break;
        case PendingHeartbeat::Purpose::kRecipient:
          if (!presence_.IsOnline(pending.fileName)) {
            Print(SafeText(pending.fileName) +
                  " is not online (not in the name list): the chat reaches nobody\n");
          }
          break;
        case PendingHeartbeat::Purpose::kWho:
          // The list asked for has come by now, and any pushed after it.
          Print(ShowNameTable(presence_.latest()));
          break;
        case PendingHeartbeat::Purpose::kQuit:
          done_ = true;
          break;
      }
      return;
    }
  }
  if (in.type == Type::kNameList) {
    Presence::Update update = presence_.OnNameList(std::move(in.names));
    Print(update.text);
    if (update.lostAccount) editor_.SetPrompt(Prompt());
    return;
  }
  if (in.type == Type::kLoginOk || in.type == Type::kRegisterOk) {
    // A registration binds the new account to this connection as a login does.
    presence_.SpeakFor(in.account);
    editor_.SetPrompt(Prompt());
    // A registration pushes no name list: the one asked for names this connection's address.
    if (in.type == Type::kRegisterOk) SendNameRequest(client_);
  }
  if (in.type == Type::kRegisterOk) {
    Print("registered; this session now speaks for " + SafeText(in.account) + "\n");
  } else {
    Print(ShowIncoming(in));
  }
  if (in.type == Type::kLoginOk || in.type == Type::kLoginNo || in.type == Type::kRegisterOk ||
      in.type == Type::kRegisterNo) {
    editor_.Resume();
  }
}

void InteractiveShell::OnLine(std::optional<std::string> line) {
  if (done_ || quitting_) return;
  if (!line) {
    BeginQuit();
    return;
  }
  try {
    Execute(ParseInputLine(*line));
  } catch (const Error& e) {
    ConnectionEnded(ShowConnectionError(e));
  }
}

void InteractiveShell::Execute(const InputLine& in) {
  using C = InputLine::Command;
  switch (in.command) {
    case C::kNothing:
      return;
    case C::kWrong:
      Print(in.text + "\n");
      return;
    case C::kChat:
      Chat(texts::kEveryone, in.text);
      return;
    case C::kRegister:
    case C::kLogin:
      AskPasswordAndSend(in.name, in.command == C::kRegister);
      return;
    case C::kWho:
      SendNameRequest(client_);
      SendTokenHeartbeat({PendingHeartbeat::Purpose::kWho, Clock::now(), "", 0});
      return;
    case C::kMsg:
      Chat(in.name, in.text);
      return;
    case C::kSelf:
      Chat(presence_.account(), in.text);
      return;
    case C::kSend:
      Upload(in.text);
      return;
    case C::kPing:
      SendTokenHeartbeat({PendingHeartbeat::Purpose::kPing, Clock::now(), "", 0});
      return;
    case C::kHelp:
      Print(InteractiveHelp());
      return;
    case C::kQuit:
      BeginQuit();
      return;
  }
}

void InteractiveShell::AskPasswordAndSend(const std::string& name, bool registering) {
  editor_.AskSecret("password for " + SafeText(name) + ": ",
                    [this, name, registering](std::optional<std::string> password) {
                      if (done_) return;
                      if (!password) {
                        Print("cancelled\n");
                        return;
                      }
                      try {
                        if (registering) {
                          SendRegisterRequest(client_, name, *password);
                        } else {
                          SendLoginRequest(client_, name, *password);
                        }
                        // What is typed next may need the account: it waits for the answer.
                        editor_.Pause();
                      } catch (const Error& e) {
                        ConnectionEnded(ShowConnectionError(e));
                      }
                      WipePassword(*password);
                    });
}

void InteractiveShell::Chat(const std::string& recipient, const std::string& text) {
  const std::string& account = presence_.account();
  if (account.empty()) {
    const std::string lost = SafeText(presence_.lostAccount());
    Print(lost.empty() ? "log in first: /login NAME, or /register NAME for a new account\n"
                       : "this session no longer speaks for " + lost +
                             ", another connection logged in as " + lost + ": /login " +
                             SafeText(TypedWord(presence_.lostAccount())) + " takes it back\n");
    return;
  }
  // The server relays only to an online account and says nothing otherwise: only the echo
  // comes back. A fresh list, asked for before the chat, is answered before the chat is
  // relayed.
  if (recipient != account && recipient != texts::kEveryone && !presence_.IsOnline(recipient)) {
    SendNameRequest(client_);
    SendTokenHeartbeat({PendingHeartbeat::Purpose::kRecipient, Clock::now(), recipient, 0});
  }
  SendChatRequest(client_, account, recipient, MessageLines(text));
}

void InteractiveShell::Upload(const std::string& path) {
  std::string name;
  try {
    name = UploadName(path);
  } catch (const Error& e) {
    Print(SafeText(e.what()) + "\n");
    return;
  }
  bool started = false;
  uint64_t size = 0;
  try {
    std::optional<ProgressBar> bar;
    SendUpload(client_, path, [&](uint64_t sent, uint64_t total) {
      if (!bar) bar.emplace(stdout, "sending " + SafeText(name), total);
      started = true;
      size = total;
      bar->Update(sent);
    });
  } catch (const Error& e) {
    // Once the header is out, a file that cannot be read to its end leaves the stream out of
    // step: the connection cannot go on.
    if (started || e.kind() == ErrorKind::kSocket) {
      ConnectionEnded(SafeText(e.what()));
    } else {
      Print(SafeText(e.what()) + "\n");
    }
    return;
  }
  SendTokenHeartbeat({PendingHeartbeat::Purpose::kUpload, Clock::now(), name, size});
}

std::string InteractiveShell::SendTokenHeartbeat(PendingHeartbeat pending) {
  std::string token = "framechat-" + std::to_string(++tokens_);
  heartbeats_.emplace(token, std::move(pending));
  SendHeartbeat(client_, {token});
  return token;
}

void InteractiveShell::BeginQuit() {
  if (quitting_) return;
  quitting_ = true;
  quitDeadline_ = Clock::now() + kQuitGrace;
  editor_.Stop();
  try {
    SendTokenHeartbeat({PendingHeartbeat::Purpose::kQuit, Clock::now(), "", 0});
  } catch (const Error&) {
    done_ = true;  // nothing more can come from a connection that broke
  }
}

}  // namespace framechat
