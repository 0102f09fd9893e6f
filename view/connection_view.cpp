#include "view/connection_view.h"

#include <QEvent>
#include <QHeaderView>
#include <QMetaObject>
#include <iterator>
#include <utility>

namespace framechat {

namespace {

constexpr int kColumnWidth = 100;

}  // namespace

ConnectionView::ConnectionView(QWidget* parent)
    : QTreeView(parent), model_(new ConnectionTableModel(this)) {
  setModel(model_);
  // A flat list: no tree decoration, and equal row heights keep a burst's relayout cheap.
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSortingEnabled(false);
  setContextMenuPolicy(Qt::NoContextMenu);

  QHeaderView* columns = header();
  columns->setStretchLastSection(false);
  columns->setSectionsMovable(false);
  columns->setSectionsClickable(false);
  columns->setDefaultSectionSize(kColumnWidth);
  for (int column = 0; column < model_->columnCount(); ++column) {
    columns->resizeSection(column, kColumnWidth);
  }

  if (parent != nullptr) {
    parent->installEventFilter(this);
    if (parent->layout() == nullptr) setGeometry(parent->rect());
    // A child made after its parent was shown stays hidden unless shown itself.
    show();
  }
}

ConnectionView::~ConnectionView() { Detach(); }

void ConnectionView::Attach(ViewRequestQueue& queue) {
  Detach();
  queue_ = &queue;
  queue.SetWake([this] {
    QMetaObject::invokeMethod(this, &ConnectionView::DrainSome, Qt::QueuedConnection);
  });
  queue.SetAccepting(true);
  // Anything already waiting would otherwise wait for the next request's wake.
  PostDrain();
}

void ConnectionView::Detach() {
  if (queue_ != nullptr) {
    queue_->SetAccepting(false);
    // After this returns no network thread is inside the wake, so none can post to this view.
    queue_->SetWake(nullptr);
    queue_->Discard();
    queue_ = nullptr;
  }
  backlog_.clear();
}

void ConnectionView::DrainAll() {
  TakeFromQueue();
  while (!backlog_.empty()) {
    model_->Apply(backlog_.front());
    backlog_.pop_front();
  }
}

bool ConnectionView::eventFilter(QObject* watched, QEvent* event) {
  QWidget* parent = parentWidget();
  if (watched == parent && event->type() == QEvent::Resize && parent->layout() == nullptr) {
    setGeometry(parent->rect());
  }
  return QTreeView::eventFilter(watched, event);
}

void ConnectionView::DrainSome() {
  slicePosted_ = false;
  TakeFromQueue();
  for (std::size_t n = 0; n < kRequestsPerTurn && !backlog_.empty(); ++n) {
    model_->Apply(backlog_.front());
    backlog_.pop_front();
  }
  // The rest waits for the next turn of the event loop, so painting and input run in between.
  if (!backlog_.empty()) PostDrain();
}

void ConnectionView::PostDrain() {
  if (slicePosted_) return;
  slicePosted_ = true;
  QMetaObject::invokeMethod(this, &ConnectionView::DrainSome, Qt::QueuedConnection);
}

void ConnectionView::TakeFromQueue() {
  if (queue_ == nullptr) return;
  std::vector<ViewRequest> taken = queue_->TakeAll();
  backlog_.insert(backlog_.end(), std::make_move_iterator(taken.begin()),
                  std::make_move_iterator(taken.end()));
}

}  // namespace framechat
