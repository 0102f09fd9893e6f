/*
 * Pins down which names a new account may take and how look-alikes are caught. The check gives one
 * verdict for a name and hands it back in composed form; the skeleton stands for how a name looks,
 * and the account table answers whether a skeleton is in use. Reserved words match whatever their
 * letter case, while skeletons keep "Bob" and "bob" apart.
 */
#include "accounts/account_name.h"

#include <gtest/gtest.h>

#include "accounts/account.h"

namespace framechat {
namespace {

struct NameCase {
  const char* what;
  std::string name;
  NameVerdict verdict;
};

TEST(AccountName, NewNamesAreRefusedWhenTheyHideCharactersOrPassForTheProtocol) {
  // Several rules are tested from both sides: 255 bytes pass and 256 do not, "server" is reserved
  // and "servers" is not, a space passes inside a name but not at its ends. The empty name is
  // accepted, so callers cannot count on this check to refuse it.
  const NameCase cases[] = {
      {"plain latin", "bob", NameVerdict::kAccepted},
      {"chinese", "小明", NameVerdict::kAccepted},
      {"a space inside", "bob smith", NameVerdict::kAccepted},
      {"empty", "", NameVerdict::kAccepted},
      {"a bar", "a|b", NameVerdict::kAccepted},
      {"255 bytes", std::string(255, 'x'), NameVerdict::kAccepted},
      {"256 bytes", std::string(256, 'x'), NameVerdict::kTooLong},
      {"a tab", "bob\tx", NameVerdict::kControl},
      {"DEL", "bob\x7f", NameVerdict::kControl},
      {"not UTF-8", "bob\xff", NameVerdict::kNotUtf8},
      {"an overlong encoding", "\xc0\xaf", NameVerdict::kNotUtf8},
      {"zero-width space", "bob\u200b", NameVerdict::kInvisible},
      {"zero-width joiner inside", "b\u200dob", NameVerdict::kInvisible},
      {"byte order mark", "bob\ufeff", NameVerdict::kInvisible},
      {"line separator", "bob\u2028", NameVerdict::kInvisible},
      {"paragraph separator", "bob\u2029", NameVerdict::kInvisible},
      {"right-to-left override", "\u202ebob", NameVerdict::kInvisible},
      {"right-to-left mark", "bob\u200f", NameVerdict::kInvisible},
      {"soft hyphen", "bo\u00adb", NameVerdict::kInvisible},
      {"Hangul filler", "bob\u3164", NameVerdict::kInvisible},
      {"variation selector", "bob\ufe0f", NameVerdict::kInvisible},
      {"trailing space", "bob ", NameVerdict::kEdgeSpace},
      {"leading space", " bob", NameVerdict::kEdgeSpace},
      {"trailing no-break space", "bob\u00a0", NameVerdict::kEdgeSpace},
      {"leading ideographic space", "\u3000bob", NameVerdict::kEdgeSpace},
      {"only a space", " ", NameVerdict::kEdgeSpace},
      {"the broadcast recipient", "所有人", NameVerdict::kReserved},
      {"server", "server", NameVerdict::kReserved},
      {"client", "client", NameVerdict::kReserved},
      {"Server in capitals", "SERVER", NameVerdict::kReserved},
      {"client with a Cyrillic c", "\u0441lient", NameVerdict::kReserved},
      {"servers is another word", "servers", NameVerdict::kAccepted},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckNewAccountName(c.name).verdict, c.verdict);
  }
}

TEST(AccountName, ANameIsTakenInNfc) {
  // NFC merges the e and the U+0301 after it into the single U+00E9, so three bytes become two.
  const CheckedName decomposed = CheckNewAccountName("Jose\u0301");  // e + combining acute
  EXPECT_EQ(decomposed.verdict, NameVerdict::kAccepted);
  EXPECT_EQ(decomposed.nfc, "Jos\u00e9");
  // The byte limit applies to what is stored: 256 bytes as sent, 255 once composed.
  EXPECT_EQ(CheckNewAccountName(std::string(253, 'x') + "e\u0301").verdict, NameVerdict::kAccepted);
}

TEST(AccountName, LookAlikesShareASkeletonAndDifferentNamesDoNot) {
  struct Pair {
    const char* what;
    std::string a, b;
    bool same;
  } pairs[] = {
      {"Cyrillic o", "bob", "b\u043eb", true},
      {"rn and m", "modern", "rnodern", true},
      {"capital I and small l", "Iily", "lily", true},
      {"digit one and small l", "b1ll", "blll", true},
      {"composed and decomposed", "Jos\u00e9", "Jose\u0301", true},
      {"fullwidth letters", "bob", "\uff42\uff4f\uff42", true},
      {"letter case differs", "Bob", "bob", false},
      {"another name", "bob", "bab", false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(NameSkeleton(p.a) == NameSkeleton(p.b), p.same);
  }
  // A name that is not UTF-8 comes back unchanged, so it can still be compared byte by byte.
  EXPECT_EQ(NameSkeleton("bob\xff"), "bob\xff");
}

TEST(AccountName, TheTableKnowsTheSkeletonsOfItsNamesUntilTheyAreRemoved) {
  AccountTable table;
  Account bob;
  bob.name = "bob";
  // Remove takes the stored record that Append returns, not a name, so the reference tells the two
  // bobs apart. It has to stay valid across the second Append.
  const Account& added = table.Append(bob);
  EXPECT_TRUE(table.SkeletonTaken(NameSkeleton("b\u043eb")));
  Account twin;
  twin.name = "bob";  // an old file may hold a name twice
  const Account& second = table.Append(twin);
  // One bob remains, so the skeleton must stay taken: forgetting it at the first removal would
  // fail here.
  table.Remove(added);
  EXPECT_TRUE(table.SkeletonTaken(NameSkeleton("bob")));
  table.Remove(second);
  EXPECT_FALSE(table.SkeletonTaken(NameSkeleton("bob")));
}

}  // namespace
}  // namespace framechat
