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
#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/fd.h"
#include "base/host_and_port.h"
#include "client/client_limits.h"
#include "client/client_requests.h"
#include "client/command_line.h"
#include "client/connect_as_told.h"
#include "client/incoming.h"
#include "client/password_input.h"
#include "client/progress_bar.h"
#include "client/screen_text.h"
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

InteractiveShell::InteractiveShell(ClientOptions options, FrameClient client)
    : options_(std::move(options)),
      client_(std::move(client)),
      address_(HostAndPort(options_.host, options_.port)),
      editor_([this](std::optional<std::string> line) { OnLine(std::move(line)); }) {
  client_.SetSendStall(client_limits::kSendStall);
}

InteractiveShell::~InteractiveShell() {
  WipePassword(heldPassword_);
  WipePassword(pendingPassword_);
}

void InteractiveShell::ForgetPassword(std::string& password) {
  WipePassword(password);
  password.clear();
}

std::string InteractiveShell::Prompt() const {
  const std::string& account = online_ ? presence_.account() : heldAccount_;
  const std::string who = account.empty() ? std::string("framechat") : SafeText(account);
  return online_ ? who + "> " : "(offline, reconnecting; Ctrl-C stops) " + who + "> ";
}

int InteractiveShell::Run() {
  SignalReader signals;
  Print("connected to " + address_ + (options_.tls ? " (TLS)" : "") +
        "; /help lists the commands\n");
  try {
    SendNameRequest(client_);
  } catch (const Error& e) {
    ConnectionEnded(ShowConnectionError(e));
  }
  editor_.Start(Prompt());
  while (!done_) {
    if (online_) DrainFrames();
    if (done_) break;
    fd_set readable;
    FD_ZERO(&readable);
    int top = signals.fd();
    if (online_) {
      top = std::max(client_.fd(), top);
      FD_SET(client_.fd(), &readable);
    }
    if (signals.fd() >= 0) FD_SET(signals.fd(), &readable);
    const bool keys = !editor_.inputEnded() && !quitting_ && !editor_.paused();
    if (keys) FD_SET(STDIN_FILENO, &readable);
    timeval wait{};
    timeval* waitFor = nullptr;
    std::optional<Clock::time_point> until;
    if (quitting_) until = quitDeadline_;
    if (!online_) until = nextAttempt_;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(*until - Clock::now());
      if (left.count() < 0) left = {};
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000);
      wait.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
      waitFor = &wait;
    }
    if (online_ && client_.HasBuffered()) waitFor = &wait;  // TLS holds bytes already read
    int r = ::select(top + 1, &readable, nullptr, nullptr, waitFor);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Print(std::string("framechat: select: ") + std::strerror(errno) + "\n");
      exitCode_ = kExitConnection;
      break;
    }
    if (r == 0 && quitting_ && Clock::now() >= quitDeadline_)
      break;  // the last replies did not come
    if (r == 0 && !online_ && Clock::now() >= nextAttempt_) {
      TryReconnect();
      continue;
    }
    if (online_ && FD_ISSET(client_.fd(), &readable)) DrainFrames();
    // Keys before signals: a Ctrl-C typed after some text must find that text in the line.
    if (keys && !done_ && FD_ISSET(STDIN_FILENO, &readable)) editor_.OnInput();
    if (signals.fd() >= 0 && FD_ISSET(signals.fd(), &readable)) {
      for (int s = signals.Next(); s != 0; s = signals.Next()) {
        if (s == SIGWINCH) {
          editor_.Resize();
        } else if (s == SIGINT && !online_) {
          Print("\nstopped reconnecting to " + address_ + "\n");
          exitCode_ = kExitConnection;
          done_ = true;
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
    while (!done_ && online_) {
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
  // A server that never sent a frame is no framechat server to come back to.
  if (quitting_ || !online_ || !framed_) {
    if (online_) Print("framechat: " + why + "\n");
    done_ = true;
    exitCode_ = kExitConnection;
    return;
  }
  GoOffline(why);
}

void InteractiveShell::GoOffline(const std::string& why) {
  Print("framechat: " + why + "\n");
  online_ = false;
  client_.Close();
  heartbeats_.clear();
  presence_ = Presence();
  if (heldChat_) {
    Print("not sent: " + SafeText(heldChat_->text) + "\n");
    heldChat_.reset();
  }
  // A login that got no answer was not taken: the account held before it stays held.
  if (!pendingPassword_.empty()) {
    Print("the login as " + SafeText(pendingAccount_) +
          " got no answer before the connection ended\n");
  }
  ForgetPassword(pendingPassword_);
  pendingAccount_.clear();
  relogin_ = false;
  if (editor_.paused()) editor_.Resume();
  reconnectWait_ = client_limits::kFirstReconnectWait;
  nextAttempt_ = Clock::now() + reconnectWait_;
  lastFailure_.clear();
  Print("reconnecting to " + address_ + " in " + std::to_string(reconnectWait_.count()) +
        " s; what you type meanwhile is not sent; Ctrl-C stops\n");
  editor_.SetPrompt(Prompt());
}

void InteractiveShell::TryReconnect() {
  try {
    // A certificate that would need asking is refused here: the user accepted one on first
    // contact, and a new one on the same address is what trust on first use must not take.
    client_ = ConnectAsTold(options_, options_.timeout, NewServerPolicy::kRefuse);
    client_.SetSendStall(client_limits::kSendStall);
  } catch (const Error& e) {
    reconnectWait_ =
        std::min(reconnectWait_ * 2, std::chrono::seconds(client_limits::kLongestReconnectWait));
    nextAttempt_ = Clock::now() + reconnectWait_;
    const std::string why = ShowConnectionError(e);
    if (why != lastFailure_) Print("still offline: " + why + "\n");
    lastFailure_ = why;
    return;
  }
  online_ = true;
  Print("reconnected to " + address_ + "\n");
  try {
    SendNameRequest(client_);
    if (!heldPassword_.empty()) {
      pendingAccount_ = heldAccount_;
      pendingPassword_ = heldPassword_;
      relogin_ = true;
      SendLoginRequest(client_, pendingAccount_, pendingPassword_);
      editor_.Pause();  // what is typed next may need the account
    }
  } catch (const Error& e) {
    ConnectionEnded(ShowConnectionError(e));
    return;
  }
  editor_.SetPrompt(Prompt());
}

void InteractiveShell::OnFrame(const Frame& frame) {
  framed_ = true;
  Incoming in = ReadIncoming(frame);
  using Type = Incoming::Type;
  if (in.type == Type::kHeartbeatReply && !in.lines.empty()) {
    auto it = heartbeats_.find(in.lines[0]);
    if (it != heartbeats_.end()) {
      PendingHeartbeat pending = it->second;
      heartbeats_.erase(it);
      switch (pending.purpose) {
        case PendingHeartbeat::Purpose::kPing:
          Print(ShowPong(Clock::now() - pending.sent, in.lines) + "\n");
          break;
        case PendingHeartbeat::Purpose::kUpload:
          Print("sent " + SafeText(pending.fileName) + " (" + std::to_string(pending.size) +
                " bytes)\n");
          break;
        case PendingHeartbeat::Purpose::kRecipient: {
          if (!heldChat_) break;
          HeldChat chat = std::move(*heldChat_);
          heldChat_.reset();
          editor_.Resume();
          if (presence_.IsOnline(chat.recipient) && !presence_.account().empty()) {
            SendChatRequest(client_, presence_.account(), chat.recipient, MessageLines(chat.text));
          } else {
            const std::string name = SafeText(chat.recipient);
            Print(name +
                  " is not online: not sent (the server keeps nothing for later, and "
                  "does not say whether " +
                  name + " is an account at all)\n");
          }
          break;
        }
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
    if (update.lostAccount) {
      // Logging in again later would take it back from whoever has it now.
      ForgetPassword(heldPassword_);
      heldAccount_.clear();
      editor_.SetPrompt(Prompt());
    }
    return;
  }
  const bool answer = in.type == Type::kLoginOk || in.type == Type::kLoginNo ||
                      in.type == Type::kRegisterOk || in.type == Type::kRegisterNo;
  const bool again = relogin_;
  if (answer) relogin_ = false;
  if (in.type == Type::kLoginOk || in.type == Type::kRegisterOk) {
    // A registration binds the new account to this connection as a login does.
    presence_.SpeakFor(in.account);
    if (in.account == pendingAccount_) {
      ForgetPassword(heldPassword_);
      heldAccount_ = pendingAccount_;
      heldPassword_ = pendingPassword_;
    }
    editor_.SetPrompt(Prompt());
    // A registration pushes no name list: the one asked for names this connection's address.
    if (in.type == Type::kRegisterOk) SendNameRequest(client_);
  }
  if (answer) {
    ForgetPassword(pendingPassword_);
    pendingAccount_.clear();
  }
  if (in.type == Type::kRegisterOk) {
    Print("registered; this session now speaks for " + SafeText(in.account) + "\n");
  } else if (again && in.type == Type::kLoginOk) {
    Print("logged in again as " + SafeText(in.account) + "\n");
  } else if (again && in.type == Type::kLoginNo) {
    Print("could not log in again as " + SafeText(heldAccount_) +
          ": wrong name or password now; /login NAME to log in\n");
    ForgetPassword(heldPassword_);
    heldAccount_.clear();
    editor_.SetPrompt(Prompt());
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
  const bool local = in.command == C::kNothing || in.command == C::kWrong ||
                     in.command == C::kHelp || in.command == C::kQuit;
  if (!online_ && !local) {
    Print("not sent: offline, reconnecting to " + address_ + " (Ctrl-C stops)\n");
    return;
  }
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
  const std::string prompt = "password for " + SafeText(name) + ": ";
  editor_.AskSecret(prompt, [this, name, registering](std::optional<std::string> password) {
    if (done_) return;
    if (!password) {
      Print("cancelled\n");
      return;
    }
    if (!registering) {
      SendAccountRequest(name, false, *password);
      return;
    }
    // A new password is typed twice: a typo would otherwise lock the account at once.
    auto first = std::make_shared<std::string>(std::move(*password));
    WipePassword(*password);
    editor_.AskSecret("the same password again: ",
                      [this, name, first](std::optional<std::string> again) {
                        if (!done_ && !again) Print("cancelled\n");
                        if (!done_ && again && *again != *first) {
                          Print("the two passwords differ: not registered\n");
                        } else if (!done_ && again) {
                          SendAccountRequest(name, true, *first);
                        }
                        WipePassword(*first);
                        if (again) WipePassword(*again);
                      });
  });
}

void InteractiveShell::SendAccountRequest(const std::string& name, bool registering,
                                          std::string& password) {
  if (!online_) {
    Print("not sent: offline, reconnecting to " + address_ + " (Ctrl-C stops)\n");
    WipePassword(password);
    return;
  }
  try {
    if (registering) {
      SendRegisterRequest(client_, name, password);
    } else {
      SendLoginRequest(client_, name, password);
    }
    // Kept until the answer: accepted, it is what this session logs in with again.
    ForgetPassword(pendingPassword_);
    pendingAccount_ = name;
    pendingPassword_ = password;
    relogin_ = false;
    // What is typed next may need the account: it waits for the answer.
    editor_.Pause();
  } catch (const Error& e) {
    ConnectionEnded(ShowConnectionError(e));
  }
  WipePassword(password);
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
    heldChat_ = HeldChat{recipient, text};
    editor_.Pause();  // the lines after it go after it
    SendNameRequest(client_);
    SendTokenHeartbeat({PendingHeartbeat::Purpose::kRecipient, Clock::now(), "", 0});
    return;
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
  if (!online_) {
    done_ = true;  // nothing is on its way: no reply to wait for
    return;
  }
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
