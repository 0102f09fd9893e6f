/*
 * Keeps the accounts in one ordered list of owned records, with side indexes by name, name
 * skeleton and connection. The indexes by name and connection hold plain pointers; each record is
 * its own allocation, so they survive a regrowth of the vector. A pointer list is dropped when its
 * last entry goes, which lets FirstNamed take the front of whatever list it finds. A record's name
 * must not change while it is in the table, since Remove finds its index entries by that name.
 */
#include "accounts/account.h"

#include <algorithm>

#include "accounts/account_name.h"

namespace framechat {

Account& AccountTable::Append(Account record) {
  record.serial = ++lastSerial_;
  records_.push_back(std::make_unique<Account>(std::move(record)));
  Account& added = *records_.back();
  byName_[added.name].push_back(&added);
  ++skeletons_[NameSkeleton(added.name)];
  if (added.boundTo) byConnection_[added.boundTo].push_back(&added);
  return added;
}

void AccountTable::Remove(const Account& account) {
  // Compares addresses, as names may repeat, and starts from the end, where a record just appended
  // is found at once.
  auto it = std::find_if(records_.rbegin(), records_.rend(),
                         [&](const auto& r) { return r.get() == &account; });
  if (it == records_.rend()) return;
  Account* record = it->get();
  auto named = byName_.find(record->name);
  if (named != byName_.end()) {
    std::erase(named->second, record);
    if (named->second.empty()) byName_.erase(named);
  }
  auto skeleton = skeletons_.find(NameSkeleton(record->name));
  if (skeleton != skeletons_.end() && --skeleton->second == 0) skeletons_.erase(skeleton);
  if (record->boundTo) {
    auto bound = byConnection_.find(record->boundTo);
    if (bound != byConnection_.end()) {
      std::erase(bound->second, record);
      if (bound->second.empty()) byConnection_.erase(bound);
    }
  }
  // A reverse iterator's base() lies one past its element: for the last of 3 records,
  // next(it).base() is position 2. This destroys the record, so it comes after the last use of its
  // name and binding.
  records_.erase(std::next(it).base());
}

Account& AccountTable::Insert(std::size_t position, Account record) {
  // Nothing here adds to byConnection_, so a binding left in the field would disagree with that
  // index.
  record.boundTo = nullptr;
  position = std::min(position, records_.size());
  auto it = records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(position),
                            std::make_unique<Account>(std::move(record)));
  Account& added = **it;
  // The index by name stays in table order.
  auto& named = byName_[added.name];
  // Rebuilt, not appended to: a "bob" put back at position 0 must come before a "bob" at position
  // 1.
  named.clear();
  for (const auto& r : records_) {
    if (r->name == added.name) named.push_back(r.get());
  }
  return added;
}

Account* AccountTable::FirstNamed(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.front();
}

Account* AccountTable::Find(const std::string& name, uint64_t serial) const {
  for (Account* account : AllNamed(name)) {
    if (account->serial == serial) return account;
  }
  return nullptr;
}

const std::vector<Account*>& AccountTable::AllNamed(const std::string& name) const {
  static const std::vector<Account*> kNone;
  auto it = byName_.find(name);
  return it == byName_.end() ? kNone : it->second;
}

bool AccountTable::SkeletonTaken(const std::string& skeleton) const {
  return skeletons_.contains(skeleton);
}

std::size_t AccountTable::BoundCount(const Connection& connection) const {
  auto it = byConnection_.find(&connection);
  return it == byConnection_.end() ? 0 : it->second.size();
}

void AccountTable::Bind(Account& account, Connection& connection) {
  // Binding again would move the account to the back of the connection's list and could change
  // what BoundTo returns.
  if (account.boundTo == &connection) return;
  if (account.boundTo) {
    auto old = byConnection_.find(account.boundTo);
    if (old != byConnection_.end()) {
      std::erase(old->second, &account);
      if (old->second.empty()) byConnection_.erase(old);
    }
  }
  account.boundTo = &connection;
  byConnection_[&connection].push_back(&account);
}

const Account* AccountTable::BoundTo(const Connection& connection) const {
  auto it = byConnection_.find(&connection);
  return it == byConnection_.end() || it->second.empty() ? nullptr : it->second.front();
}

bool AccountTable::UnbindConnection(const Connection& connection) {
  auto it = byConnection_.find(&connection);
  if (it == byConnection_.end()) return false;
  for (Account* account : it->second) account->boundTo = nullptr;
  byConnection_.erase(it);
  return true;
}

}  // namespace framechat
