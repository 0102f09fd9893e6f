#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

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
// still not online: the server then sends only the echo.
class InteractiveShell {
 public:
  InteractiveShell(FrameClient client, std::string address);

  // Runs until /quit, the end of input, SIGTERM or SIGHUP, or the end of the connection.
  // Returns the exit code: kExitOk, or kExitConnection when the connection failed or ended.
  int Run();

 private:
  struct PendingHeartbeat {
    enum class Purpose { kPing, kUpload, kWho, kRecipient, kQuit } purpose;
    std::chrono::steady_clock::time_point sent;
    std::string fileName;  // kUpload; kRecipient: the chat's recipient
    uint64_t size = 0;     // kUpload
  };

  void OnLine(std::optional<std::string> line);
  void Execute(const InputLine& input);
  void AskPasswordAndSend(const std::string& name, bool registering);
  void Chat(const std::string& recipient, const std::string& text);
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

  FrameClient client_;
  std::string address_;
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
