/*
 * Shows progress by rewriting a single terminal line. Update turns the byte count into a
 * percentage and, when that differs from the one on screen, prints what ProgressBarText lays out
 * for the current terminal width. Finish erases the line and clears active_, so later updates and
 * the destructor's own call do nothing.
 */
#include "client/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"
#include "client/client_limits.h"
#include "client/screen_text.h"

namespace framechat {

namespace {

std::string Size(uint64_t bytes) {
  char text[32];
  // The unit changes at exactly 1 MiB: 1048575 bytes read "1024.0 KiB", 1048576 read "1.0 MiB".
  if (bytes < (uint64_t(1) << 20)) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

std::size_t TerminalColumns(std::FILE* out) {
  winsize size{};
  if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string ProgressBarText(std::string_view label, uint64_t done, uint64_t total,
                            std::size_t width) {
  // An empty total counts as complete, which also avoids dividing by zero.
  const uint64_t percent = total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
  char tail[96];
  std::snprintf(tail, sizeof tail, " %3u%%  %s of %s", static_cast<unsigned>(percent),
                Size(done).c_str(), Size(total).c_str());
  std::string head(label);
  // The 3 is for " [" and "]". With a 13-column label, a 27-column tail and width 79, fixed is 43
  // and the bar gets 36 columns, 16 of them filled at 45 percent.
  const std::size_t fixed = DisplayWidth(head) + 3 + DisplayWidth(tail);
  // The bar takes what the label and the figures leave, at least 10 columns.
  const std::size_t bar = width > fixed + 10 ? std::min<std::size_t>(width - fixed, 50) : 10;
  const std::size_t filled = static_cast<std::size_t>(bar * percent / 100);
  return head + " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + tail;
}

ProgressBar::ProgressBar(std::FILE* out, std::string label, uint64_t total)
    : out_(out),
      label_(std::move(label)),
      total_(total),
      active_(::isatty(fileno(out)) && total >= client_limits::kProgressBarThreshold) {}

void ProgressBar::Update(uint64_t done) {
  if (!active_) return;
  const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  // One column stays free so the text does not run into the terminal's last column and wrap, since
  // "\r" returns only to the start of the current row.
  const std::string text = ProgressBarText(label_, done, total_, TerminalColumns(out_) - 1);
  std::fprintf(out_, "\r%s\x1b[K", text.c_str());
  std::fflush(out_);
}

void ProgressBar::Finish() {
  if (!active_) return;
  active_ = false;
  std::fputs("\r\x1b[K", out_);
  std::fflush(out_);
}

}  // namespace framechat
