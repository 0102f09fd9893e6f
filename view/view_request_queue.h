#pragma once

#include <functional>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "state/view_requests.h"

namespace framechat {

// One request to the connection view, as it waits for the user-interface thread.
using ViewRequest =
    std::variant<AddConnectionRowRequest, UpdateLoginRowRequest, DeleteConnectionRowRequest>;

// Carries view requests from network threads to the user-interface thread, in the order they
// were made across all connections, without the requesting thread ever waiting for that thread.
//
// Threads: the three requests and SetAccepting may be called from any thread. SetWake, TakeAll
// and Discard are meant for the user-interface thread but are safe from any thread.
//
// The queue starts out not accepting, so a headless server, which has no view to drain it, drops
// every request. The view turns accepting on when it attaches; the owner turns it off before it
// deactivates the listener, so that the requests made while connections close are dropped.
//
// The queue has no bound of its own: a request is never refused while accepting, because a lost
// add or delete would leave the view wrong for good. What it holds is bounded by what the
// network threads produce between two turns of the user-interface loop.
class ViewRequestQueue : public ViewRequests {
 public:
  using Request = ViewRequest;

  ViewRequestQueue() = default;
  ViewRequestQueue(const ViewRequestQueue&) = delete;
  ViewRequestQueue& operator=(const ViewRequestQueue&) = delete;

  void AddConnectionRow(AddConnectionRowRequest request) override;
  void UpdateLoginRow(UpdateLoginRowRequest request) override;
  void DeleteConnectionRow(DeleteConnectionRowRequest request) override;

  // Sets the function called after a push that found the queue empty, so that the user-interface
  // thread can schedule a drain. It runs on the pushing thread with the queue's mutex held: it must
  // only post (never block, never call back into the queue). Holding the mutex means that once
  // SetWake(nullptr) has returned, no call of the old function is still running, so its target may
  // be destroyed. An empty function wakes nobody.
  void SetWake(std::function<void()> wake);

  // While not accepting, requests are dropped as they are made.
  void SetAccepting(bool accepting);
  bool Accepting() const;

  // Removes and returns every waiting request, oldest first. Never applies anything itself, so
  // the mutex is not held while the caller applies them.
  std::vector<Request> TakeAll();

  // Drops every waiting request.
  void Discard();

 private:
  void Push(Request request);

  mutable Mutex mutex_;
  std::vector<Request> pending_ GUARDED_BY(mutex_);
  bool accepting_ GUARDED_BY(mutex_) = false;
  std::function<void()> wake_ GUARDED_BY(mutex_);
};

}  // namespace framechat
