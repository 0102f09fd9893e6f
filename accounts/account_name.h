#pragma once

#include <string>
#include <string_view>

// Which names a registration may take. Checked at registration only: accounts already in the
// accounts file keep their names and can log in with them, whatever those hold.
namespace framechat {

enum class NameVerdict {
  kAccepted,
  kTooLong,    // more than 255 bytes once in NFC: it could not travel in a name list
  kControl,    // a control character (C0 or DEL): the exchange file could not carry it
  kNotUtf8,    // the bytes are no UTF-8 text
  kInvisible,  // a format or separator character (Cf, Zl, Zp) or a default-ignorable one
  kEdgeSpace,  // white space first or last
  kReserved,   // looks like "所有人", "server" or "client"
};

struct CheckedName {
  NameVerdict verdict = NameVerdict::kAccepted;
  std::string nfc;       // the name in Unicode NFC: what the account is stored under
  std::string skeleton;  // its confusable skeleton, when accepted
};

// The verdict on name as a new account's name, its NFC form and its skeleton. Whether the
// name or one that looks like it is taken is the account table's business (SkeletonTaken).
CheckedName CheckNewAccountName(std::string_view name);

// The confusable skeleton of Unicode TS #39 (ICU's uspoof_getSkeleton): two names that look
// alike when printed have the same skeleton ("bob" with a Cyrillic "о", "rn" and "m", "l" and
// "I"). Letter case is kept: "Bob" and "bob" differ. Bytes that are no UTF-8 text are their
// own skeleton, so an old account with such a name still takes part.
std::string NameSkeleton(std::string_view name);

}  // namespace framechat
