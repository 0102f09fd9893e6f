#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/server_core.h"
#include "view/view_request_queue.h"

class QTimer;
class QSocketNotifier;

namespace framechat {

namespace control {
class OperatorServices;
}
class ConnectionView;

// The main window. It owns the server for the whole run: start-up when first shown, the save
// when closed, the stop and release in its destructor. Everything here runs on the
// user-interface thread.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  using Reporter = std::function<void(const std::string&)>;

  // report shows an error to the operator; by default a modal message box.
  explicit TForm1(ServerConfig config, Reporter report = nullptr, QWidget* parent = nullptr);
  ~TForm1() override;

  ServerCore& core() { return *core_; }
  ConnectionView* view() const { return View; }
  // Runs one notice tick now, as the timer would.
  void BroadcastNoticeTick();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();
  // Saves the account table; false when the save failed and the window must stay open.
  bool FormClose();
  void ShowError(const std::string& message);

  ServerConfig config_;
  Reporter report_;
  ViewRequestQueue requests_;
  std::unique_ptr<ServerCore> core_;
  std::unique_ptr<control::OperatorServices> operatorServices_;
  ConnectionView* View = nullptr;
  QTimer* NoticeTimer = nullptr;
  QSocketNotifier* closeSignals_ = nullptr;
  bool shown_ = false;
};

}  // namespace framechat
