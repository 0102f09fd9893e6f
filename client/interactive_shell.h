#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/command_line.h"
#include "client/frame_client.h"
#include "client/input_line.h"
#include "client/line_editor.h"
#include "client/presence.h"

namespace framechat {

// The interactive client: one loop that waits for the keyboard, the server and signals at
// once, sends what the user types and shows what the server sends as it arrives.
//
// Heartbeats carry a token line, which the server sends back in its reply; the token tells
// which command the reply answers (a /ping, the end of an upload, a /who, the last reply
// before quitting). Frames of one connection are answered in order, so when a heartbeat's
// reply arrives the server has handled everything sent before it.
//
// Name lists are shown as who came and who left; /who shows the whole latest list. The
// client asks for one list when it starts, so that it knows who is online from the start.
// A registration binds an account without a pushed list, so before a chat to someone the
// latest list does not name, the client asks again and tells the user when the recipient is
// not online, and sends the chat only once it is: otherwise the server echoes it as if sent
// and drops it (it keeps nothing for later, and says nothing of whether the name is an account).
//
// When the connection ends, the client goes offline and tries again with growing waits; the
// prompt says so, Ctrl-C stops trying. A line typed while offline is refused at once with a
// line that says so, never kept to be sent later, when its moment has passed. Once connected
// again it logs in as the account it spoke for, with the password held in memory for that
// (and for nothing else) until the session ends or loses the account.
//
//   online ──connection ends──> offline ──wait──> attempt ──ok──> online (logs in again)
//                                  ^                 │
//                                  └────failed───────┘        Ctrl-C while offline: exit 3
//
// An attempt waits for the connection (and its TLS handshake) for at most --timeout in the
// loop's own thread; a Ctrl-C typed meanwhile is taken right after it.
class InteractiveShell {
 public:
  InteractiveShell(ClientOptions options, FrameClient client);
  ~InteractiveShell();
  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  // Runs until /quit, the end of input, SIGTERM or SIGHUP, or Ctrl-C while offline. Returns
  // the exit code: kExitOk, or kExitConnection when it ended offline.
  int Run();

 private:
  struct PendingHeartbeat {
    enum class Purpose { kPing, kUpload, kWho, kRecipient, kQuit } purpose;
    std::chrono::steady_clock::time_point sent;
    std::string fileName;  // kUpload
    uint64_t size = 0;     // kUpload
  };

  void OnLine(std::optional<std::string> line);
  void Execute(const InputLine& input);
  void AskPasswordAndSend(const std::string& name, bool registering);
  void SendAccountRequest(const std::string& name, bool registering, std::string& password);
  void Chat(const std::string& recipient, const std::string& text);
  void GoOffline(const std::string& why);
  void TryReconnect();
  void ForgetPassword(std::string& password);
  void Upload(const std::string& path);
  std::string SendTokenHeartbeat(PendingHeartbeat pending);
  void BeginQuit();

  // Shows every frame that has arrived, without waiting for more.
  void DrainFrames();
  void OnFrame(const Frame& frame);
  void ConnectionEnded(const std::string& why);
  void Print(const std::string& text) {
    if (!text.empty()) editor_.Print(text);
  }
  std::string Prompt() const;

  ClientOptions options_;
  FrameClient client_;
  std::string address_;
  bool online_ = true;
  bool framed_ = false;  // a frame has come: the server is one to reconnect to
  std::chrono::seconds reconnectWait_{0};
  std::chrono::steady_clock::time_point nextAttempt_;
  std::string lastFailure_;  // why the last attempt failed, said once
  // The login this session holds for logging in again, and the one waiting for its answer.
  std::string heldAccount_, heldPassword_;
  std::string pendingAccount_, pendingPassword_;
  bool relogin_ = false;  // the login waiting for its answer is the automatic one
  // A chat held back until a fresh name list says whether its recipient is online.
  struct HeldChat {
    std::string recipient, text;
  };
  std::optional<HeldChat> heldChat_;
  LineEditor editor_;
  Presence presence_;  // who is online, and the account this session speaks for
  std::map<std::string, PendingHeartbeat> heartbeats_;
  int tokens_ = 0;
  bool quitting_ = false;
  std::chrono::steady_clock::time_point quitDeadline_;
  bool done_ = false;
  int exitCode_ = 0;
};

}  // namespace framechat
