#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/incoming.h"

namespace framechat {

// Who is online, as the server's name lists tell it, and whether this session still speaks for
// the account it logged in as.
//
// The server binds an account to the connection that logged in (or registered) as it last, and
// drops a chat whose sender is not bound to the connection it came from. So once another
// connection logs in as this session's account, everything this session sends as it is lost
// without a word. The first name list after this session's own login names the address the
// server sees for this connection; a later list that shows the account at another address, or
// not at all, means the binding has moved:
//
//   no account ──SpeakFor──> learning ──list names it──> speaking ──list shows it elsewhere──> lost
//                               └──────list lacks it──────────────────────────────────────────┘
//
// Thread: the interactive client's one thread.
class Presence {
 public:
  struct Update {
    std::string text;          // lines to show, each ending in "\n"; empty when none
    bool lostAccount = false;  // this list took the account from this session
  };

  // A login or registration as account was accepted on this connection.
  void SpeakFor(const std::string& account);
  // The account this session speaks for; empty when none.
  const std::string& account() const { return account_; }
  // The account that another connection took from this session; empty when none.
  const std::string& lostAccount() const { return lost_; }

  // Takes in a name list. The first is the starting point and shows nothing; each later one
  // is shown as who came, who left and who now speaks from another address.
  Update OnNameList(std::vector<NameEntry> names);

  bool known() const { return latest_.has_value(); }
  // The latest list; empty before the first.
  const std::vector<NameEntry>& latest() const;
  // The name is in the latest list.
  bool IsOnline(const std::string& name) const;

 private:
  std::string account_;
  std::string lost_;
  std::optional<std::string> ownAddress_;  // as the server sees this connection
  std::optional<std::vector<NameEntry>> latest_;
};

}  // namespace framechat
