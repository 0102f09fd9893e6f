#include "control/control_commands.h"

#include <algorithm>
#include <ctime>

#include "accounts/account_name.h"
#include "accounts/password_hash.h"
#include "base/time_text.h"
#include "control/log_events.h"
#include "control/server_status.h"
#include "messaging/login.h"
#include "messaging/name_list.h"
#include "messaging/notice.h"
#include "state/texts.h"
#include "transport/log_events.h"
#include "transport/texts.h"

namespace framechat::control {

namespace {

Reply Said(Status status, std::string message) {
  Reply r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

// The usage line of each command, for a request the server does not know.
constexpr const char* kCommands =
    "status, who, accounts, adduser NAME PASSWORD, passwd NAME PASSWORD, deluser NAME, "
    "kick ADDRESS:PORT|NAME, notice [TEXT], reload";

}  // namespace

ControlCommands::ControlCommands(ServerState& state, std::function<std::string()> reload)
    : state_(state), reload_(std::move(reload)) {}

void ControlCommands::SetOperatorListeners(
    std::vector<std::pair<std::string, std::string>> listeners) {
  listeners_ = std::move(listeners);
}

Reply ControlCommands::Run(const Request& request) {
  const auto& a = request.arguments;
  // The one catch site of a control request: whatever fails is the reply.
  try {
    const std::string& c = request.command;
    if (c == "status" && a.empty()) return Status();
    if (c == "who" && a.empty()) return Who();
    if (c == "accounts" && a.empty()) return Accounts();
    if (c == "adduser" && a.size() == 2) return AddUser(a[0], a[1]);
    if (c == "passwd" && a.size() == 2) return Passwd(a[0], a[1]);
    if (c == "deluser" && a.size() == 1) return DelUser(a[0]);
    if (c == "kick" && a.size() == 1) return Kick(a[0]);
    if (c == "notice") return Notice(a);
    if (c == "reload" && a.empty()) return Reload();
    return Said(Status::kRefused, "unknown command or arguments; the commands are " +
                                      std::string(kCommands));
  } catch (const std::exception& e) {
    return Said(Status::kFailed, e.what());
  }
}

Reply ControlCommands::Status() {
  const ServerStatus s = TakeServerStatus(state_, listeners_);
  Reply r;
  r.fields = {{"version", Text(s.version)},
              {"uptime_seconds", Number(s.uptimeSeconds)},
              {"folder", Text(s.folder)},
              {"connections", Number(s.connections)},
              {"logged_in", Number(s.loggedIn)},
              {"accounts", Number(s.accounts)},
              {"bytes_queued", Number(s.bytesQueued)},
              {"connections_opened", Number(s.connectionsOpened)},
              {"frames_in", Number(s.framesIn)},
              {"frames_out", Number(s.framesOut)},
              {"bytes_in", Number(s.bytesIn)},
              {"bytes_out", Number(s.bytesOut)},
              {"uploads", Number(s.uploads)}};
  Table listeners{"listeners", {"listener", "address"}, {}};
  for (const auto& [what, where] : s.listeners) listeners.rows.push_back({Text(what), Text(where)});
  Table closes{"closes", {"close reason", "count"}, {}};
  for (int i = 1; i < kCloseReasonCount; ++i) {
    closes.rows.push_back({Text(CloseReasonText(static_cast<CloseReason>(i))), Number(s.closes[i])});
  }
  Table refusals{"refusals", {"refusal", "count"}, {}};
  for (int i = 0; i < kRefusalCount; ++i) {
    refusals.rows.push_back({Text(RefusalText(static_cast<Refusal>(i))), Number(s.refusals[i])});
  }
  r.tables = {std::move(listeners), std::move(closes), std::move(refusals)};
  return r;
}

Reply ControlCommands::Who() {
  Table t{"connections",
          {"address", "port", "index", "name", "ip", "login port", "account", "connected since",
           "bytes in", "bytes out", "queued"},
          {}};
  MutexLock lock(state_.StateLock);
  if (!state_.Connections) return Said(Status::kFailed, "the server is not started");
  for (std::size_t i = 0; i < state_.Connections->Count(); ++i) {
    Connection& c = state_.Connections->At(i);
    const Account* account = state_.Accounts ? state_.Accounts->BoundTo(c) : nullptr;
    // As the window's row shows it: the login's index, name, address and port, or "未登录".
    t.rows.push_back(
        {Text(c.PeerIP()), Text(c.PeerPortText()),
         Text(account ? std::to_string(account->index) : texts::kNoIndex),
         Text(account ? account->name : texts::kNotLoggedIn), Text(account ? account->ip : ""),
         Text(account ? account->port : ""), Text(account ? account->name : ""),
         Text(TimeText(c.stats.connectedAt, "%Y-%m-%dT%H:%M:%SZ")),
         Number(c.stats.bytesIn.load(std::memory_order_relaxed)),
         Number(c.stats.bytesOut.load(std::memory_order_relaxed)), Number(c.QueuedBytes())});
  }
  Reply r;
  r.tables.push_back(std::move(t));
  return r;
}

Reply ControlCommands::Accounts() {
  Table t{"accounts", {"index", "name", "ip", "port", "online"}, {}};
  MutexLock lock(state_.StateLock);
  if (!state_.Accounts) return Said(Status::kFailed, "the server is not started");
  for (std::size_t i = 0; i < state_.Accounts->size(); ++i) {
    const Account& a = state_.Accounts->at(i);
    // Never the password, not even its hash.
    t.rows.push_back({Number(static_cast<unsigned long long>(std::max(a.index, 0))), Text(a.name),
                      Text(a.ip), Text(a.port), Text(a.boundTo ? "yes" : "no")});
  }
  Reply r;
  r.tables.push_back(std::move(t));
  return r;
}

Reply ControlCommands::AddUser(const std::string& given, const std::string& password) {
  // The rules of a registration: NFC, nothing invisible, no look-alike of a taken name.
  const CheckedName checked = CheckNewAccountName(given);
  const std::string& name = checked.nfc;
  if (checked.verdict != NameVerdict::kAccepted) {
    LogEvent(events::OperatorAction("adduser", given, false, "name not acceptable"));
    return Said(Status::kRefused,
                "a name may hold up to 255 bytes, no control, invisible or format character, no "
                "white space at either end, and may not be or look like 所有人, server or client");
  }
  {
    MutexLock lock(state_.StateLock);
    if (!state_.Accounts) return Said(Status::kFailed, "the server is not started");
    if (state_.Accounts->FirstNamed(name) || state_.Accounts->SkeletonTaken(checked.skeleton)) {
      LogEvent(events::OperatorAction("adduser", name, false, "name taken"));
      return Said(Status::kRefused, "the name \"" + name + "\" is taken");
    }
  }
  std::string hash = HashPassword(password, {}, state_.config.hashObserver);
  MutexLock lock(state_.StateLock);
  // Someone may have registered the name, or one like it, while the lock was released.
  if (!state_.Accounts || state_.Accounts->FirstNamed(name) ||
      state_.Accounts->SkeletonTaken(checked.skeleton)) {
    LogEvent(events::OperatorAction("adduser", name, false, "name taken"));
    return Said(Status::kRefused, "the name \"" + name + "\" is taken");
  }
  Account record;
  record.index = static_cast<int32_t>(state_.Accounts->size() + 1);
  record.name = name;
  record.pwd = std::move(hash);
  // Never logged in: no address or port yet.
  Account& added = state_.Accounts->Append(std::move(record));
  try {
    state_.AccountsStore->SaveGrouped(*state_.Accounts, state_.StateLock);
  } catch (const std::exception& e) {
    state_.Accounts->Remove(added);
    LogEvent(events::OperatorAction("adduser", name, false, e.what()));
    return Said(Status::kFailed, std::string("not added: ") + e.what());
  }
  LogEvent(events::OperatorAction("adduser", name, true));
  return Said(Status::kOk, "added \"" + name + "\"");
}

Reply ControlCommands::Passwd(const std::string& name, const std::string& password) {
  {
    MutexLock lock(state_.StateLock);
    if (!state_.Accounts || !state_.Accounts->FirstNamed(name)) {
      LogEvent(events::OperatorAction("passwd", name, false, "no such account"));
      return Said(Status::kRefused, "no account is named \"" + name + "\"");
    }
  }
  const std::string hash = HashPassword(password, {}, state_.config.hashObserver);
  MutexLock lock(state_.StateLock);
  // An old file may hold the name more than once; a login tries each, so each gets the new
  // password, or an old one would still log in.
  std::vector<std::pair<Account*, std::string>> changed;
  for (Account* a : state_.Accounts->AllNamed(name)) {
    changed.emplace_back(a, a->pwd);
    a->pwd = hash;
  }
  if (changed.empty()) return Said(Status::kRefused, "no account is named \"" + name + "\"");
  try {
    state_.AccountsStore->SaveGrouped(*state_.Accounts, state_.StateLock);
  } catch (const std::exception& e) {
    // The records may have gone meanwhile (deluser); only those still named are put back.
    const auto& named = state_.Accounts->AllNamed(name);
    for (auto& [account, old] : changed) {
      if (std::find(named.begin(), named.end(), account) != named.end() && account->pwd == hash) {
        account->pwd = old;
      }
    }
    LogEvent(events::OperatorAction("passwd", name, false, e.what()));
    return Said(Status::kFailed, std::string("password not changed: ") + e.what());
  }
  LogEvent(events::OperatorAction("passwd", name, true));
  return Said(Status::kOk, "password of \"" + name + "\" changed");
}

Reply ControlCommands::DelUser(const std::string& name) {
  // A unit of work: the name lists it queues are written once it ends.
  UnitOfWork unit(state_);
  if (!state_.Accounts) return Said(Status::kFailed, "the server is not started");
  struct Removed {
    std::size_t position;
    Account record;
  };
  std::vector<Removed> removed;
  // Every record of the name, in table order; positions are those after earlier removals, so
  // that putting them back in order restores the table.
  for (std::size_t i = 0; i < state_.Accounts->size();) {
    Account& a = state_.Accounts->at(i);
    if (a.name != name) {
      ++i;
      continue;
    }
    Connection* bound = a.boundTo;
    removed.push_back({i, a});
    state_.Accounts->Remove(a);
    if (bound && state_.View) {
      // The window's row goes back to a connection logged in as nobody.
      state_.View->UpdateLoginRow({bound->PeerIP(), bound->PeerPortText(), 0, texts::kNotLoggedIn,
                                   bound->PeerIP(), bound->PeerPortText()});
    }
  }
  if (removed.empty()) {
    LogEvent(events::OperatorAction("deluser", name, false, "no such account"));
    return Said(Status::kRefused, "no account is named \"" + name + "\"");
  }
  // Its sessions speak for nobody from now on, and everyone's list loses the name.
  BroadcastNameList(state_);
  try {
    state_.AccountsStore->SaveGrouped(*state_.Accounts, state_.StateLock);
  } catch (const std::exception& e) {
    // The records come back (unbound: their sessions log in again); a name registered
    // meanwhile stays after them.
    for (auto& r : removed) state_.Accounts->Insert(r.position, std::move(r.record));
    BroadcastNameList(state_);
    LogEvent(events::OperatorAction("deluser", name, false, e.what()));
    return Said(Status::kFailed, std::string("not removed: ") + e.what());
  }
  LogEvent(events::OperatorAction("deluser", name, true));
  return Said(Status::kOk, "removed \"" + name + "\"");
}

Reply ControlCommands::Kick(const std::string& target) {
  std::size_t kicked = 0;
  {
    MutexLock lock(state_.StateLock);
    if (!state_.Connections) return Said(Status::kFailed, "the server is not started");
    // A target names a connection by its address and port (as who shows it, an IPv6 one in
    // brackets), or the connection an account is bound to.
    const Account* named = state_.Accounts ? state_.Accounts->FirstNamed(target) : nullptr;
    for (std::size_t i = 0; i < state_.Connections->Count(); ++i) {
      Connection& c = state_.Connections->At(i);
      bool hit = events::Peer(c) == target || c.PeerIP() + ":" + c.PeerPortText() == target;
      if (!hit && named) {
        for (const Account* a : state_.Accounts->AllNamed(target)) hit = hit || a->boundTo == &c;
      }
      if (!hit || c.IsClosing()) continue;
      c.stats.SetCloseReason(CloseReason::kKicked);
      c.MarkClosing();
      ++kicked;
    }
  }
  if (kicked == 0) {
    LogEvent(events::OperatorAction("kick", target, false, "no such connection"));
    return Said(Status::kRefused, "no connection is " + target);
  }
  LogEvent(events::OperatorAction("kick", target, true));
  return Said(Status::kOk, "closed " + std::to_string(kicked) + " connection" +
                               (kicked == 1 ? "" : "s"));
}

Reply ControlCommands::Notice(const std::vector<std::string>& words) {
  std::size_t sent = 0;
  if (words.empty()) {
    sent = BroadcastNotice(state_);
  } else {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    sent = BroadcastNoticeLines(state_, lines);
  }
  LogEvent(events::OperatorAction("notice", words.empty() ? texts::kNoticeSourceFile : "text",
                                  true));
  return Said(Status::kOk, "notice sent to " + std::to_string(sent) + " connection" +
                               (sent == 1 ? "" : "s"));
}

Reply ControlCommands::Reload() {
  if (!reload_) return Said(Status::kFailed, "this server cannot reload");
  return Said(Status::kOk, reload_());
}

}  // namespace framechat::control
