#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// A one-line progress bar for a long upload, drawn on a terminal and cleared when done.
namespace framechat {

// "label [#######.......]  45%  12.0 MiB of 26.7 MiB", at most width columns.
std::string ProgressBarText(std::string_view label, uint64_t done, uint64_t total,
                            std::size_t width);

class ProgressBar {
 public:
  // Draws on out only when out is a terminal and total is large enough to be worth a bar.
  ProgressBar(std::FILE* out, std::string label, uint64_t total);
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Redraws when the shown percentage changes.
  void Update(uint64_t done);
  // Clears the bar's line.
  void Finish();

 private:
  std::FILE* out_;
  std::string label_;
  uint64_t total_;
  bool active_;
  int shownPercent_ = -1;
};

}  // namespace framechat
