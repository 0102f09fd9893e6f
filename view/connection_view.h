#pragma once

#include <QTreeView>
#include <cstddef>
#include <deque>

#include "view/connection_table_model.h"
#include "view/view_request_queue.h"

class QEvent;

namespace framechat {

// The operator's read-only table of live connections, filling its parent widget. It applies the
// requests of an attached ViewRequestQueue on its own (the user-interface) thread, one at a time,
// in the order they were made.
//
// Thread: every method on the thread the view lives on. The queue's wake, which runs on
// network threads, only posts a queued call to this view.
class ConnectionView : public QTreeView {
  Q_OBJECT

 public:
  // A burst is applied in slices of this many requests per turn of the event loop, so that
  // thousands of connections opening or closing at once do not freeze the window.
  static constexpr std::size_t kRequestsPerTurn = 2000;

  // With a parent, the view is placed in it and, unless the parent has a layout, follows its size.
  explicit ConnectionView(QWidget* parent = nullptr);
  ~ConnectionView() override;

  ConnectionView(const ConnectionView&) = delete;
  ConnectionView& operator=(const ConnectionView&) = delete;

  const ConnectionTableModel& Model() const { return *model_; }

  // Installs the queue's wake so that the first request after a drain posts a drain to this
  // view's thread, and lets the queue accept requests. The queue must outlive the view or be
  // detached first.
  void Attach(ViewRequestQueue& queue);
  // Stops the queue accepting, removes its wake and discards every request not yet applied.
  // Also run by the destructor, since requests left when the view is released are discarded.
  void Detach();

  // Applies, in order, every request not yet applied, including those still in the queue.
  void DrainAll();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One slice of a drain: takes what the queue holds, applies up to kRequestsPerTurn of what is
  // waiting and posts itself again when requests remain.
  void DrainSome();
  void PostDrain();
  void TakeFromQueue();

  ConnectionTableModel* model_;  // Owned as a child, so it outlives the view's base classes.
  ViewRequestQueue* queue_ = nullptr;
  // Requests taken from the queue but not yet applied, oldest first.
  std::deque<ViewRequest> backlog_;
  bool slicePosted_ = false;
};

}  // namespace framechat
