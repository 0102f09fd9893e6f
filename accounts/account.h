#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace framechat {

class Connection;

// One user account. Plain data; the table owns the records, so a pointer to a record stays
// valid while the record is in the table.
struct Account {
  int32_t index = 0;
  std::string name;
  std::string pwd;   // an Argon2id hash string, or a legacy plain password from an old file
  std::string ip;    // peer address of the connection the account was last bound to
  std::string port;  // that connection's peer port, in decimal
  // The live connection that logged in as this account, or null. Only a login or a
  // registration on a connection sets it, and that connection's end clears it: an address and
  // port alone never make anyone this account.
  Connection* boundTo = nullptr;
  // Given by the table when the record enters it, and never given again for the table's life:
  // a record taken back and a new one at the same address are told apart by it.
  uint64_t serial = 0;
};

// The accounts in file order, then in order of registration, with an index by name (names may
// repeat in an old file: the first in table order is the one a name stands for).
class AccountTable {
 public:
  AccountTable() = default;
  AccountTable(const AccountTable&) = delete;
  AccountTable& operator=(const AccountTable&) = delete;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Account& at(std::size_t i) { return *records_.at(i); }
  const Account& at(std::size_t i) const { return *records_.at(i); }

  // Adds record at the end with the next serial (whatever record.serial held).
  Account& Append(Account record);
  // Takes a record back out (a registration whose save failed). Records after it keep their
  // places and indexes.
  void Remove(const Account& account);

  // Puts a record back at position (a removal whose save failed), bound to no connection.
  Account& Insert(std::size_t position, Account record);

  // The first account with that name, or null.
  Account* FirstNamed(const std::string& name) const;
  // Every account with that name, in table order.
  const std::vector<Account*>& AllNamed(const std::string& name) const;
  // The account of that name and serial while it is in the table, or null.
  Account* Find(const std::string& name, uint64_t serial) const;
  // Whether some account's name has this confusable skeleton (NameSkeleton): a new name that
  // looks like a taken one is taken too.
  bool SkeletonTaken(const std::string& skeleton) const;

  // Binds account to connection, which then speaks for it; an earlier binding of the account
  // elsewhere ends.
  void Bind(Account& account, Connection& connection);
  // The first account bound to connection, or null.
  const Account* BoundTo(const Connection& connection) const;
  // Ends every binding to connection (it has closed); true when there was any.
  bool UnbindConnection(const Connection& connection);
  // How many accounts are bound to connection.
  std::size_t BoundCount(const Connection& connection) const;

 private:
  std::vector<std::unique_ptr<Account>> records_;
  uint64_t lastSerial_ = 0;
  std::unordered_map<std::string, std::vector<Account*>> byName_;
  std::unordered_map<const Connection*, std::vector<Account*>> byConnection_;
  // Accounts per skeleton of their names, kept from the first load on.
  std::unordered_map<std::string, std::size_t> skeletons_;
};

}  // namespace framechat
