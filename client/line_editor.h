#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/password_input.h"

// The user's side of the interactive client. On a terminal it edits lines with GNU readline
// (history, cursor keys) in its callback mode, so that the caller's loop can wait for the
// server and the keyboard at once; text printed meanwhile goes above the prompt and the line
// being typed is drawn again below it. When standard input is no terminal it reads plain lines
// and prints no prompt.
//
// Thread: the one thread of the interactive client. Only one LineEditor may exist at a time,
// since readline keeps one state per process.
namespace framechat {

class LineEditor {
 public:
  // Receives each line the user ends; nothing when the input has ended (Ctrl-D on an empty
  // line, or the end of piped input).
  using LineHandler = std::function<void(std::optional<std::string> line)>;

  explicit LineEditor(LineHandler handler);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  bool onTerminal() const { return terminal_; }
  bool inputEnded() const { return inputEnded_; }

  // Shows the prompt and starts taking keys.
  void Start(const std::string& prompt);
  // Stops taking keys and gives the terminal back as it was.
  void Stop();
  void SetPrompt(const std::string& prompt);

  // Standard input is readable: takes what is there, which may end a line.
  void OnInput();
  // Prints text (whole lines) above the prompt without garbling the line being typed.
  void Print(const std::string& text);
  // The next line is a secret: asked with prompt, never echoed nor kept in the history, and
  // handed to handler instead (nothing when the user cancels with Ctrl-C or the input ends).
  void AskSecret(const std::string& prompt, LineHandler handler);
  // While paused, no line is handed out: keys wait in the terminal, piped lines in a buffer.
  // The caller then does not call OnInput. Resume hands out the lines that waited.
  void Pause();
  void Resume();
  bool paused() const { return paused_; }
  // Ctrl-C: drops the line being typed, or cancels the secret being asked for.
  void Interrupt();
  // The terminal changed its size.
  void Resize();

 private:
  static void OnReadlineLine(char* line);
  void Deliver(std::optional<std::string> line);
  void FinishSecret(std::optional<std::string> secret);
  void DeliverPlain();
  void Install();
  void Remove();

  // readline calls back through a plain function; this is the editor it belongs to.
  static LineEditor* active_;

  LineHandler handler_;
  bool terminal_;
  bool installed_ = false;  // readline's callback handler is in place
  bool inHandler_ = false;  // a line handler runs: readline shows no line now
  bool inputEnded_ = false;
  bool paused_ = false;
  bool plainEnded_ = false;  // without a terminal: standard input has ended
  std::string prompt_;
  std::string plainInput_;  // bytes of a line not yet ended, without a terminal

  LineHandler secretHandler_;
  bool secret_ = false;
  std::string secretPrompt_;
  std::string secretInput_;
  std::unique_ptr<EchoOff> echoOff_;
};

}  // namespace framechat
