#include "client/line_editor.h"

// readline's headers need stdio first.
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace framechat {

LineEditor* LineEditor::active_ = nullptr;

LineEditor::LineEditor(LineHandler handler)
    : handler_(std::move(handler)), terminal_(::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
  active_ = this;
  if (!terminal_) return;
  // The client's loop waits for signals itself; readline must not install handlers of its own.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_readline_name = "framechat";
  using_history();
  stifle_history(1000);
}

LineEditor::~LineEditor() {
  Stop();
  active_ = nullptr;
}

void LineEditor::Start(const std::string& prompt) {
  prompt_ = prompt;
  if (terminal_) Install();
}

void LineEditor::Stop() {
  echoOff_.reset();
  Remove();
}

void LineEditor::Install() {
  if (installed_) return;
  rl_callback_handler_install(prompt_.c_str(), &LineEditor::OnReadlineLine);
  installed_ = true;
}

void LineEditor::Remove() {
  if (!installed_) return;
  rl_callback_handler_remove();
  installed_ = false;
}

void LineEditor::SetPrompt(const std::string& prompt) {
  prompt_ = prompt;
  if (!installed_) return;
  rl_set_prompt(prompt_.c_str());
  if (!inHandler_) rl_redisplay();
}

void LineEditor::OnReadlineLine(char* line) {
  std::optional<std::string> text;
  if (line) {
    text = line;
    std::free(line);
  }
  if (active_) active_->Deliver(std::move(text));
}

void LineEditor::Deliver(std::optional<std::string> line) {
  if (terminal_ && line && !line->empty()) add_history(line->c_str());
  if (!line) {
    inputEnded_ = true;
    Remove();  // readline has moved to a new line itself
  }
  inHandler_ = true;
  handler_(std::move(line));
  inHandler_ = false;
}

void LineEditor::OnInput() {
  if (terminal_ && !secret_) {
    // readline takes one byte per call; take all that is there, so that a key read next (a
    // Ctrl-C) meets the line as typed.
    pollfd more{STDIN_FILENO, POLLIN, 0};
    do {
      rl_callback_read_char();
    } while (installed_ && !secret_ && !paused_ && ::poll(&more, 1, 0) > 0);
    return;
  }
  char buffer[4096];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0) return;  // EINTR or EAGAIN: the loop comes back
  if (terminal_) {
    // The terminal is in canonical mode while a secret is typed: one read is at most one line.
    if (n == 0) {
      FinishSecret(std::nullopt);  // Ctrl-D: cancelled
      return;
    }
    secretInput_.append(buffer, static_cast<std::size_t>(n));
    const auto end = secretInput_.find('\n');
    if (end == std::string::npos) return;
    std::string secret = secretInput_.substr(0, end);
    explicit_bzero(secretInput_.data(), secretInput_.size());
    secretInput_.clear();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    FinishSecret(std::move(secret));
    return;
  }
  if (n == 0) {
    plainEnded_ = true;
  } else {
    plainInput_.append(buffer, static_cast<std::size_t>(n));
  }
  DeliverPlain();
}

void LineEditor::DeliverPlain() {
  while (!paused_ && !inputEnded_) {
    std::string line;
    const auto end = plainInput_.find('\n');
    if (end != std::string::npos) {
      line = plainInput_.substr(0, end);
      plainInput_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else if (plainEnded_ && !plainInput_.empty()) {
      line.swap(plainInput_);  // a last line without a line end
    } else if (plainEnded_) {
      inputEnded_ = true;
      FinishSecret(std::nullopt);
      Deliver(std::nullopt);
      return;
    } else {
      return;
    }
    if (secret_) {
      FinishSecret(std::move(line));
    } else {
      Deliver(std::move(line));
    }
  }
}

void LineEditor::Pause() { paused_ = true; }

void LineEditor::Resume() {
  paused_ = false;
  if (!terminal_) DeliverPlain();
}

void LineEditor::Print(const std::string& text) {
  if (!terminal_ || (!secret_ && (!installed_ || inHandler_))) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  if (secret_) {
    // Nothing of the secret is on the screen: clear the prompt's line, print, ask again.
    std::fputs("\r\x1b[K", stdout);
    std::fputs(text.c_str(), stdout);
    std::fputs(secretPrompt_.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  rl_clear_visible_line();
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  rl_on_new_line();
  rl_redisplay();
}

void LineEditor::AskSecret(const std::string& prompt, LineHandler handler) {
  secretHandler_ = std::move(handler);
  secret_ = true;
  if (!terminal_) return;
  // readline would echo the keys; the kernel's line editing reads the secret instead.
  Remove();
  secretPrompt_ = prompt;
  echoOff_ = std::make_unique<EchoOff>(STDIN_FILENO);
  std::fputs(secretPrompt_.c_str(), stdout);
  std::fflush(stdout);
}

void LineEditor::FinishSecret(std::optional<std::string> secret) {
  if (!secret_) return;
  secret_ = false;
  LineHandler handler = std::move(secretHandler_);
  secretHandler_ = nullptr;
  if (terminal_) {
    echoOff_.reset();
    std::fputs("\n", stdout);  // the Enter was not echoed
    std::fflush(stdout);
    if (!inputEnded_) Install();
  }
  if (handler) handler(std::move(secret));
}

void LineEditor::Interrupt() {
  if (secret_) {
    FinishSecret(std::nullopt);
    return;
  }
  if (!installed_) return;
  rl_point = rl_end;
  rl_redisplay();
  std::fputs("^C\n", stdout);
  std::fflush(stdout);
  rl_callback_sigcleanup();
  rl_free_line_state();
  rl_replace_line("", 1);
  rl_on_new_line();
  rl_redisplay();
}

void LineEditor::Resize() {
  if (installed_) rl_resize_terminal();
}

}  // namespace framechat
