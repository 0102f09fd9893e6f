#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace framechat {

// One user account. Plain data: the table owns the records and never moves or removes one
// while the server runs, so a pointer to a record stays valid for the whole run.
struct Account {
  int32_t index = 0;
  std::string name;
  std::string pwd;  // an Argon2id hash string, or a legacy plain password from an old file
  std::string ip;   // peer address of the connection the account was last bound to
  std::string port; // that connection's peer port, in decimal
};

// The accounts in file order, then in order of registration. Records are only appended.
class AccountTable {
 public:
  AccountTable() = default;
  AccountTable(const AccountTable&) = delete;
  AccountTable& operator=(const AccountTable&) = delete;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Account& at(std::size_t i) { return *records_.at(i); }
  const Account& at(std::size_t i) const { return *records_.at(i); }
  Account& Append(Account record) {
    records_.push_back(std::make_unique<Account>(std::move(record)));
    return *records_.back();
  }

 private:
  std::vector<std::unique_ptr<Account>> records_;
};

}  // namespace framechat
