/*
 * Compares each name list with the one before it and turns the differences into lines for the
 * user. Every list is first checked for whether the session's own account is still bound to this
 * connection, and only then compared, because the comparison leaves out what the first step has
 * already reported. SpeakFor arms that check; losing the account disarms it until the next
 * SpeakFor.
 */
#include "client/presence.h"

#include <algorithm>

#include "client/screen_text.h"

namespace framechat {

namespace {

bool Same(const NameEntry& a, const NameEntry& b) {
  return a.name == b.name && a.ip == b.ip && a.port == b.port;
}

// The entries of from that are not in other, each entry of other matching at most one.
std::vector<NameEntry> Without(const std::vector<NameEntry>& from, std::vector<NameEntry> other) {
  // Works on its own copy of other and erases each match, so duplicates are counted: two equal
  // entries in from against one in other leave one in the result.
  std::vector<NameEntry> rest;
  for (const NameEntry& e : from) {
    auto it =
        std::find_if(other.begin(), other.end(), [&](const NameEntry& o) { return Same(e, o); });
    if (it == other.end()) {
      rest.push_back(e);
    } else {
      other.erase(it);
    }
  }
  return rest;
}

}  // namespace

void Presence::SpeakFor(const std::string& account) {
  account_ = account;
  lost_.clear();
  // Forgetting the address makes the next list teach it anew.
  ownAddress_.reset();
}

const std::vector<NameEntry>& Presence::latest() const {
  static const std::vector<NameEntry> kNone;
  return latest_ ? *latest_ : kNone;
}

bool Presence::IsOnline(const std::string& name) const {
  const auto& names = latest();
  return std::any_of(names.begin(), names.end(),
                     [&](const NameEntry& e) { return e.name == name; });
}

Presence::Update Presence::OnNameList(std::vector<NameEntry> names) {
  Update update;
  auto isOwn = [&](const NameEntry& e) {
    return !account_.empty() && e.name == account_ && ownAddress_ && AddressOf(e) == *ownAddress_;
  };
  // Whose binding this list moved away from this session, if anyone's.
  std::string taken;
  if (!account_.empty()) {
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const NameEntry& e) { return e.name == account_; });
    // Without a known address, the first list that names the account is taken to show this
    // connection. A list that lacks the name falls through to the loss below.
    if (!ownAddress_ && it != names.end()) {
      ownAddress_ = AddressOf(*it);
    } else if (std::none_of(names.begin(), names.end(), isOwn)) {
      const std::string name = SafeText(account_);
      update.text +=
          it == names.end()
              ? name + " is not online any more; this session no longer speaks for " + name + "\n"
              : name + " is now logged in from " + SafeText(AddressOf(*it)) +
                    "; this session no longer speaks for " + name + "\n";
      update.lostAccount = true;
      // A copy, because account_ is cleared further down while the comparison still has to skip
      // this name.
      taken = account_;
    }
  }

  if (latest_) {
    std::vector<NameEntry> left = Without(*latest_, names);
    const std::vector<NameEntry> came = Without(names, *latest_);
    std::string& lines = update.text;
    for (const NameEntry& e : came) {
      // A name that both came and left has moved. With alice at port 4000 before and port 4100
      // now, her old entry is erased from left, so one "now logged in from" line appears and no
      // "went offline".
      auto before = std::find_if(left.begin(), left.end(),
                                 [&](const NameEntry& l) { return l.name == e.name; });
      const bool moved = before != left.end();
      if (moved) left.erase(before);
      if (isOwn(e) || e.name == taken) continue;  // said above, or this session's own login
      lines += SafeText(e.name) + (moved ? " is now logged in from " : " came online from ") +
               SafeText(AddressOf(e)) + "\n";
    }
    for (const NameEntry& e : left) {
      if (e.name == taken) continue;
      lines += SafeText(e.name) + " went offline\n";
    }
  }
  // Only now, since isOwn reads account_ and ownAddress_ during the comparison above.
  if (!taken.empty()) {
    lost_ = taken;
    account_.clear();
    ownAddress_.reset();
  }
  latest_ = std::move(names);
  return update;
}

}  // namespace framechat
