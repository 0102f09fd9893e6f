#include "app/tform1.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include "app/close_signal.h"
#include "app/log_events.h"
#include "app/reload.h"
#include "control/operator_services.h"
#include "messaging/limits.h"
#include "messaging/notice.h"
#include "view/connection_view.h"

namespace framechat {

TForm1::TForm1(ServerConfig config, Reporter report, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), report_(std::move(report)) {
  setWindowTitle(QStringLiteral("Form1"));
  move(378, 177);
  resize(628, 442);
  // Connection threads report on the user-interface thread, without waiting for it.
  core_ = std::make_unique<ServerCore>(config_, &requests_, [this](const std::string& message) {
    QMetaObject::invokeMethod(this, [this, message] { ShowError(message); }, Qt::QueuedConnection);
  });
  int closeFd = InstallCloseSignals();
  if (closeFd >= 0) {
    closeSignals_ = new QSocketNotifier(closeFd, QSocketNotifier::Read, this);
    connect(closeSignals_, &QSocketNotifier::activated, this, [this, closeFd] {
      const TakenSignals taken = TakeSignals(closeFd);
      if (taken.reload) {
        try {
          ReloadServer("SIGHUP", core_->state());
        } catch (const std::exception& e) {
          ShowError(e.what());
        }
      }
      // Comes after the reload, whose failure is only shown, so one wake-up carrying both signals
      // still closes. close() goes through closeEvent, so the accounts are saved here too.
      if (taken.close) {
        LogEvent(events::CloseRequested(CloseSignalName(taken.close)));
        close();
      }
    });
  }
}

TForm1::~TForm1() {
  // Requests made while connections close are dropped with the view.
  requests_.SetAccepting(false);
  // Stopped before the core, because its reload callback uses the core's state, which Stop
  // empties.
  if (operatorServices_) operatorServices_->Stop();
  core_->Stop();
  if (View) {
    View->Detach();
    delete View;
    View = nullptr;
  }
  requests_.Discard();
  delete NoticeTimer;
  NoticeTimer = nullptr;
}

void TForm1::ShowError(const std::string& message) {
  LogEvent(events::ErrorShown(message));
  if (report_) {
    report_(message);
  } else {
    QMessageBox::critical(this, windowTitle(), QString::fromStdString(message));
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends a show event each time the window is shown again; a second FormShow would start the
  // core twice.
  if (shown_) return;
  shown_ = true;
  // Start once the window is on screen, so an error dialog has a window to stand over.
  QMetaObject::invokeMethod(this, [this] { FormShow(); }, Qt::QueuedConnection);
}

void TForm1::FormShow() {
  View = new ConnectionView(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(View);
  View->show();
  View->Attach(requests_);
  try {
    // Start calls this last, under StateLock, so a start that throws earlier leaves NoticeTimer
    // null.
    core_->Start([this] {
      NoticeTimer = new QTimer(this);
      NoticeTimer->setInterval(static_cast<int>(limits::kNoticeInterval.count()));
      connect(NoticeTimer, &QTimer::timeout, this, &TForm1::BroadcastNoticeTick);
      NoticeTimer->start();
    });
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
  // Asks the listener, not whether Start threw: a failed accounts load comes after the listener is
  // activated, so the operator services still start then.
  if (core_->state().Server && core_->state().Server->active()) {
    // Errors of the operator's endpoints come from their thread: to the dialog, queued.
    operatorServices_ = std::make_unique<control::OperatorServices>(
        core_->state(), [this] { return ReloadServer("framechatctl", core_->state()); },
        [this](const std::string& message) {
          QMetaObject::invokeMethod(this, [this, message] { ShowError(message); },
                                    Qt::QueuedConnection);
        });
    operatorServices_->Start();
  }
}

void TForm1::BroadcastNoticeTick() {
  try {
    BroadcastNotice(core_->state());
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (FormClose()) {
    event->accept();
  } else {
    event->ignore();
  }
}

// The save must happen here, since the destructor's Stop releases the account table without saving
// it. Without a table SaveAtClose does nothing, and the window can close.
bool TForm1::FormClose() {
  try {
    core_->SaveAtClose();
    return true;
  } catch (const std::exception& e) {
    // The window stays open and clients go on being served; closing again tries again.
    ShowError(e.what());
    return false;
  }
}

}  // namespace framechat
