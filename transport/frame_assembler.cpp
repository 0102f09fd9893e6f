/*
 * Turns the bytes of one connection into whole frames, one at a time. Feed pushes input through
 * the parser and sends each run of body bytes to the request body, the spool buffer or the
 * temporary file. Take hands out the finished frame and may be called only once complete() is
 * true; Abandon drops an unfinished one. After either, the next Feed begins a new frame.
 */
#include "transport/frame_assembler.h"

#include "base/errors.h"
#include "transport/limits.h"

namespace framechat {

void FrameAssembler::Begin() {
  parser_.Reset();
  frame_ = std::make_unique<ReceivedFrame>();
  started_ = true;
}

void FrameAssembler::OpenSpool() {
  const auto& folder = options_.spoolFolder;
  frame_->upload.emplace(folder, folder / "(temporary)");
  // Buffered bytes go in first to keep the body in order; Feed then writes the run that did not
  // fit.
  frame_->upload->Write(spoolMemory_);
  if (frame_->uploadHold) frame_->uploadHold->Written(spoolMemory_.size());
  spoolMemory_.clear();
  spoolMemory_.shrink_to_fit();
}

std::size_t FrameAssembler::Feed(std::string_view input) {
  if (!started_) Begin();
  failure_ = CloseReason::kError;  // a file that could not be written, unless said otherwise
  std::size_t taken = 0;
  while (taken < input.size() && !complete()) {
    const auto step = parser_.Feed(input.substr(taken));
    taken += step.consumed;
    ReceivedFrame& frame = *frame_;
    if (step.headerReady) {
      frame.fields = parser_.fields();
      frame.header = parser_.header();
      frame.request = options_.isRequest && options_.isRequest(frame.fields);
      if (frame.request) {
        if (static_cast<uint64_t>(frame.header.byteCount) > options_.maxRequestBytes) {
          failure_ = CloseReason::kRequestTooLarge;
          throw Error(ErrorKind::kRequestTooLarge, "request of " +
                                                       std::to_string(frame.header.byteCount) +
                                                       " bytes is larger than the limit");
        }
        frame.body.reserve(static_cast<std::size_t>(std::max<int32_t>(frame.header.byteCount, 0)));
      } else if (options_.checkUpload) {
        // Set before the call because checkUpload refuses by throwing; put back afterwards so that
        // a later write failure is not reported as a refusal.
        failure_ = CloseReason::kUploadRefused;
        frame.uploadHold = options_.checkUpload(frame.header);
        failure_ = CloseReason::kError;
      }
    }
    if (!step.body.empty()) {
      if (frame.request) {
        frame.body.append(step.body);
      } else if (frame.upload) {
        frame.upload->Write(step.body);
        if (frame.uploadHold) frame.uploadHold->Written(step.body.size());
      } else if (spoolMemory_.size() + step.body.size() <= limits::kSpoolMemoryThreshold) {
        spoolMemory_.append(step.body);
      } else {
        // With 65000 bytes buffered, a run of 1000 would pass 65536: the file gets the 65000, then
        // the 1000, and later runs go straight to it.
        OpenSpool();
        frame.upload->Write(step.body);
        if (frame.uploadHold) frame.uploadHold->Written(step.body.size());
      }
    }
    if (parser_.state() == FrameParser::State::kBad) {
      failure_ = CloseReason::kMalformedHeader;
      throw parser_.error();
    }
    if (step.consumed == 0 && !step.headerReady) break;
  }
  return taken;
}

void FrameAssembler::Abandon() {
  frame_.reset();
  std::string().swap(spoolMemory_);
  started_ = false;
  parser_.Reset();
}

ReceivedFrame FrameAssembler::Take() {
  // An upload that fitted in the buffer, even an empty one, has no file yet.
  if (!frame_->request && !frame_->upload) OpenSpool();
  ReceivedFrame frame = std::move(*frame_);
  frame_.reset();
  started_ = false;
  parser_.Reset();
  return frame;
}

}  // namespace framechat
