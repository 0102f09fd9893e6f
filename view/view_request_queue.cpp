#include "view/view_request_queue.h"

#include <utility>

namespace framechat {

void ViewRequestQueue::AddConnectionRow(AddConnectionRowRequest request) {
  Push(std::move(request));
}

void ViewRequestQueue::UpdateLoginRow(UpdateLoginRowRequest request) { Push(std::move(request)); }

void ViewRequestQueue::DeleteConnectionRow(DeleteConnectionRowRequest request) {
  Push(std::move(request));
}

void ViewRequestQueue::SetWake(std::function<void()> wake) {
  MutexLock lock(mutex_);
  wake_ = std::move(wake);
}

void ViewRequestQueue::SetAccepting(bool accepting) {
  MutexLock lock(mutex_);
  accepting_ = accepting;
}

bool ViewRequestQueue::Accepting() const {
  MutexLock lock(mutex_);
  return accepting_;
}

std::vector<ViewRequest> ViewRequestQueue::TakeAll() {
  std::vector<Request> taken;
  MutexLock lock(mutex_);
  taken.swap(pending_);
  return taken;
}

void ViewRequestQueue::Discard() {
  std::vector<Request> dropped;
  {
    MutexLock lock(mutex_);
    dropped.swap(pending_);
  }
  // The requests are freed here, outside the mutex.
}

void ViewRequestQueue::Push(Request request) {
  MutexLock lock(mutex_);
  if (!accepting_) return;
  const bool wasEmpty = pending_.empty();
  pending_.push_back(std::move(request));
  // Only the first request after a drain wakes the user-interface thread: one drain takes all.
  if (wasEmpty && wake_) wake_();
}

}  // namespace framechat
