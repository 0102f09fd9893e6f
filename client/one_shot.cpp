#include "client/one_shot.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/host_and_port.h"
#include "client/client_requests.h"
#include "client/connect_as_told.h"
#include "client/exit_code.h"
#include "client/frame_client.h"
#include "client/incoming.h"
#include "client/password_input.h"
#include "client/progress_bar.h"
#include "client/screen_text.h"
#include "transport/texts.h"

namespace framechat {

namespace {

using Clock = std::chrono::steady_clock;
using Type = Incoming::Type;

// Reads the server's frames for one command. The command's timeout is the time it may spend
// waiting for them, all waits together; time spent elsewhere, such as typing a password, does
// not count.
class Replies {
 public:
  // spent: what connecting waited already.
  Replies(FrameClient& client, const ClientOptions& options, std::chrono::milliseconds spent)
      : client_(client), left_(options.timeout - spent), timeout_(options.timeout) {}

  Incoming Next() {
    std::optional<Frame> frame;
    if (left_.count() > 0) {
      const auto start = Clock::now();
      frame = client_.Receive(left_, client_limits::kMaxIncomingBody);
      left_ -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    if (!frame) {
      throw Error(ErrorKind::kNoAnswer,
                  "no answer from the server within " + std::to_string(timeout_.count()) + " s");
    }
    return ReadIncoming(*frame);
  }

  // The first frame for which wanted holds; the ones before it go to other.
  Incoming Until(const std::function<bool(const Incoming&)>& wanted,
                 const std::function<void(const Incoming&)>& other = nullptr) {
    for (;;) {
      Incoming in = Next();
      if (wanted(in)) return in;
      if (other) other(in);
    }
  }

  // Sends a heartbeat and reads until its reply. The server answers a connection's frames in
  // order, so every reply to what was sent before has arrived by then; those frames go to
  // other. Returns the reply's lines.
  Lines Sync(const std::function<void(const Incoming&)>& other = nullptr) {
    const std::string token =
        "framechat-sync-" + std::to_string(::getpid()) + "-" + std::to_string(++syncs_);
    SendHeartbeat(client_, {token});
    Incoming reply = Until(
        [&](const Incoming& in) {
          return in.type == Type::kHeartbeatReply && !in.lines.empty() && in.lines[0] == token;
        },
        other);
    return reply.lines;
  }

 private:
  FrameClient& client_;
  std::chrono::milliseconds left_;
  std::chrono::seconds timeout_;
  int syncs_ = 0;
};

std::string Password(const ClientOptions& options, const std::string& account) {
  if (options.passwordStdin) return ReadPasswordLine(STDIN_FILENO);
  return AskPasswordOnTerminal("password for " + SafeText(account) + ": ");
}

// Sends a register or login request and waits for its answer; true when accepted.
bool AccountRequest(FrameClient& client, Replies& replies, const ClientOptions& options,
                    const std::string& name, bool registering) {
  std::string password = Password(options, name);
  if (registering) {
    SendRegisterRequest(client, name, password);
  } else {
    SendLoginRequest(client, name, password);
  }
  WipePassword(password);
  const Type yes = registering ? Type::kRegisterOk : Type::kLoginOk;
  const Type no = registering ? Type::kRegisterNo : Type::kLoginNo;
  Incoming answer =
      replies.Until([&](const Incoming& in) { return in.type == yes || in.type == no; });
  return answer.type == yes;
}

// Who is online now, as a fresh list says.
std::vector<NameEntry> OnlineNow(FrameClient& client, Replies& replies) {
  SendNameRequest(client);
  std::vector<NameEntry> names;
  replies.Sync([&](const Incoming& in) {
    if (in.type == Type::kNameList) names = in.names;
  });
  return names;
}

const NameEntry* Named(const std::vector<NameEntry>& names, const std::string& name) {
  for (const NameEntry& e : names) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Logs in as name. The protocol has no password check that leaves a session alone: a login
// binds the account to this connection, so one open elsewhere loses it. The user is told.
bool LogIn(FrameClient& client, Replies& replies, const ClientOptions& options,
           const std::string& name, std::FILE* err) {
  const std::vector<NameEntry> before = OnlineNow(client, replies);
  if (!AccountRequest(client, replies, options, name, false)) return false;
  if (const NameEntry* open = Named(before, name)) {
    std::fprintf(err,
                 "framechat: took %s over from the session at %s, which no longer speaks for "
                 "it (a login moves the account to the new connection)\n",
                 SafeText(name).c_str(), SafeText(AddressOf(*open)).c_str());
  }
  return true;
}

void LogInAs(FrameClient& client, Replies& replies, const ClientOptions& options, std::FILE* err) {
  if (options.as.empty()) return;
  if (!LogIn(client, replies, options, options.as, err)) {
    throw Error(ErrorKind::kRefused, "wrong name or password");
  }
}

std::string JoinedText(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

int Chat(FrameClient& client, Replies& replies, const ClientOptions& o, std::FILE* err) {
  std::string recipient;
  std::vector<std::string> words = o.args;
  if (o.command == "say") {
    recipient = o.to.empty() ? texts::kEveryone : o.to;
  } else if (o.command == "self") {
    recipient = o.as;
  } else {
    recipient = words.front();
    words.erase(words.begin());
  }
  LogInAs(client, replies, o, err);
  // The server drops a chat to someone offline after echoing it, as if sent; it keeps nothing
  // for later and does not tell an account that is offline from a name that is none.
  if (recipient != texts::kEveryone && recipient != o.as &&
      !Named(OnlineNow(client, replies), recipient)) {
    throw Error(ErrorKind::kRefused, SafeText(recipient) +
                                         " is not online: not sent (the server keeps "
                                         "nothing for later, and does not say whether " +
                                         SafeText(recipient) + " is an account at all)");
  }
  SendChatRequest(client, o.as, recipient, MessageLines(JoinedText(words)));
  // The sender always gets one copy back: the broadcast, the echo or the copy to itself.
  bool copied = false;
  replies.Sync([&](const Incoming& in) {
    if (in.type == Type::kChat && in.from == o.as) copied = true;
  });
  if (!copied) throw Error(ErrorKind::kRefused, "the server did not take the chat");
  return kExitOk;
}

int Upload(FrameClient& client, Replies& replies, const ClientOptions& o, std::FILE* out) {
  const std::filesystem::path path = o.args[0];
  const std::string name = UploadName(path);
  uint64_t size = 0;
  {
    // The bar is finished before anything else is written, a failure's message too.
    std::optional<ProgressBar> bar;
    SendUpload(client, path, [&](uint64_t sent, uint64_t total) {
      if (!bar) bar.emplace(stderr, "sending " + SafeText(name), total);
      bar->Update(sent);
      size = total;
    });
  }
  try {
    replies.Sync();
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kConnectionClosed && e.kind() != ErrorKind::kSocket) throw;
    throw Error(ErrorKind::kNotStored, ShowConnectionError(e) + ": \"" + SafeText(name) +
                                           "\" was not stored (the server refuses some names, "
                                           "such as its own program's)");
  }
  std::fprintf(out, "sent %s (%llu bytes)\n", SafeText(name).c_str(),
               static_cast<unsigned long long>(size));
  return kExitOk;
}

int Listen(FrameClient& client, Replies& replies, const ClientOptions& o, std::FILE* out,
           std::FILE* err) {
  LogInAs(client, replies, o, err);
  const auto deadline = Clock::now() + o.timeout;
  for (long shown = 0; o.count < 0 || shown < o.count; ++shown) {
    std::optional<Frame> frame;
    if (o.timeoutGiven) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      frame = client.Receive(left, client_limits::kMaxIncomingBody);
      if (!frame) break;  // listening for the time asked is done
    } else {
      frame = client.Receive(std::chrono::milliseconds(-1), client_limits::kMaxIncomingBody);
    }
    std::fputs(ShowIncoming(ReadIncoming(*frame)).c_str(), out);
    std::fflush(out);
  }
  return kExitOk;
}

int Run(const ClientOptions& o, std::FILE* out, std::FILE* err) {
  const auto start = Clock::now();
  FrameClient client;
  try {
    // Nobody is asked: a command that may run unattended never accepts a new certificate
    // unless told to.
    client = ConnectAsTold(o, o.timeout,
                           o.acceptNew ? NewServerPolicy::kAccept : NewServerPolicy::kRefuse);
  } catch (const Error&) {
    if (Clock::now() - start < o.timeout) throw;
    throw Error(ErrorKind::kNoAnswer, "no answer from " + HostAndPort(o.host, o.port) + " within " +
                                          std::to_string(o.timeout.count()) + " s");
  }
  client.SetSendStall(client_limits::kSendStall);
  Replies replies(client, o,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  const std::string& c = o.command;
  if (c == "register" || c == "login") {
    const bool registering = c == "register";
    const bool accepted = registering ? AccountRequest(client, replies, o, o.args[0], true)
                                      : LogIn(client, replies, o, o.args[0], err);
    const char* words = registering ? (accepted ? "registered" : "name already taken")
                                    : (accepted ? "logged in" : "wrong name or password");
    std::fprintf(out, "%s\n", words);
    return accepted ? kExitOk : kExitRefused;
  }
  // who, ping and send need no account, so they never log in: a login here would move the
  // account's binding away from wherever else it is logged in.
  if (c == "who") {
    SendNameRequest(client);
    std::vector<NameEntry> names;
    // A list pushed after the reply (someone logged in or left) is newer still.
    replies.Sync([&](const Incoming& in) {
      if (in.type == Type::kNameList) names = in.names;
    });
    std::fputs(PlainNameList(names).c_str(), out);
    return kExitOk;
  }
  if (c == "say" || c == "msg" || c == "self") return Chat(client, replies, o, err);
  if (c == "send") return Upload(client, replies, o, out);
  if (c == "ping") {
    const auto sent = Clock::now();
    Lines reply = replies.Sync();
    std::fprintf(out, "%s\n", ShowPong(Clock::now() - sent, reply).c_str());
    return kExitOk;
  }
  if (c == "listen") return Listen(client, replies, o, out, err);
  std::fputs(UsageText().c_str(), out);
  return kExitOk;
}

}  // namespace

int RunOneShot(const ClientOptions& options, std::FILE* out, std::FILE* err) {
  try {
    return Run(options, out, err);
  } catch (const std::exception& e) {
    return ReportFailure(e, err);
  }
}

}  // namespace framechat
