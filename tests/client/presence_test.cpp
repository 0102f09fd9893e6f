// What the interactive client makes of a run of name lists: who came and who left, and the
// moment another connection takes this session's account.
#include "client/presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framechat {
namespace {

using Names = std::vector<NameEntry>;

// One step: a login or registration accepted as speakFor, or else a name list arriving.
struct Step {
  // When this is not empty the step only calls SpeakFor, and the other three fields are not looked
  // at.
  std::string speakFor;
  Names list;
  // Compared with the whole text of the update, so an empty string means that the list must
  // produce no output at all.
  std::string shown;
  bool lost = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string accountAfter;
  std::string lostAfter;
};

const NameEntry kAnn{"ann", "127.0.0.1", "40001"};
// kBob and kBobMoved share a name and differ in address and port, as kUser and kUserElsewhere do.
// That difference alone is what turns a name already listed into one logged in elsewhere.
const NameEntry kBob{"bob", "127.0.0.1", "40002"};
const NameEntry kBobMoved{"bob", "10.0.0.7", "51234"};
const NameEntry kUser{"user1", "127.0.0.1", "40003"};
const NameEntry kUserElsewhere{"user1", "10.0.0.7", "51234"};

class PresenceRuns : public ::testing::TestWithParam<Case> {};

TEST_P(PresenceRuns, ShowWhatChangedAndNoticeALostAccount) {
  const Case& c = GetParam();
  // One object lives through all the steps, since each list is judged against the one before it
  // and against the account spoken for so far.
  Presence presence;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = c.steps[i];
    if (!step.speakFor.empty()) {
      presence.SpeakFor(step.speakFor);
      continue;
    }
    Presence::Update update = presence.OnNameList(step.list);
    EXPECT_EQ(update.text, step.shown);
    EXPECT_EQ(update.lostAccount, step.lost);
  }
  // Checked once, after the last step: a takeover moves the name from account() to lostAccount(),
  // and a new SpeakFor moves it back.
  EXPECT_EQ(presence.account(), c.accountAfter);
  EXPECT_EQ(presence.lostAccount(), c.lostAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PresenceRuns,
    ::testing::Values(
        Case{"first_list_is_only_the_start",
             {{"", {kAnn}, ""},
              {"", {kAnn, kBob}, "bob came online from 127.0.0.1:40002\n"},
              {"", {kBob}, "ann went offline\n"},
              {"", {kBob}, ""}},
             "",
             ""},
        Case{"another_user_logs_in_elsewhere",
             {{"", {kBob}, ""}, {"", {kBobMoved}, "bob is now logged in from 10.0.0.7:51234\n"}},
             "",
             ""},
        Case{"own_login_is_no_news",
             {{"", {}, ""},
              {"user1", {}, ""},
              {"", {kUser}, ""},
              {"", {kUser, kAnn}, "ann came online from 127.0.0.1:40001\n"}},
             "user1",
             ""},
        Case{"registration_before_the_first_list",
             {{"user1", {}, ""}, {"", {kAnn, kUser}, ""}, {"", {kUser}, "ann went offline\n"}},
             "user1",
             ""},
        Case{"takeover_from_another_address",
             {{"", {}, ""},
              {"user1", {}, ""},
              {"", {kUser}, ""},
              {"",
               {kUserElsewhere},
               "user1 is now logged in from 10.0.0.7:51234; this session no longer speaks for "
               "user1\n",
               true},
              {"", {}, "user1 went offline\n"}},
             "",
             "user1"},
        Case{"takeover_and_departure_between_two_lists",
             {{"", {kAnn}, ""},
              {"user1", {}, ""},
              {"", {kAnn, kUser}, ""},
              {"",
               {kBob},
               "user1 is not online any more; this session no longer speaks for user1\n"
               "bob came online from 127.0.0.1:40002\nann went offline\n",
               true}},
             "",
             "user1"},
        Case{"logging_in_again_takes_it_back",
             {{"user1", {}, ""},
              {"", {kUser}, ""},
              {"",
               {kUserElsewhere},
               "user1 is now logged in from 10.0.0.7:51234; this session "
               "no longer speaks for user1\n",
               true},
              {"user1", {}, ""},
              {"", {kUser}, ""}},
             "user1",
             ""},
        Case{"ipv6_addresses_and_unsafe_names",
             {{"", {}, ""},
              {"", {{"\x1b[2J", "::1", "5"}}, "\xEF\xBF\xBD[2J came online from [::1]:5\n"}},
             "",
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// IsOnline gives false both before any list and for a name that is not listed; known() is what
// tells the two apart.
TEST(Presence, KnowsWhoIsOnlineOnlyOnceAListHasCome) {
  Presence presence;
  EXPECT_FALSE(presence.known());
  EXPECT_FALSE(presence.IsOnline("ann"));
  presence.OnNameList({kAnn});
  EXPECT_TRUE(presence.known());
  EXPECT_TRUE(presence.IsOnline("ann"));
  // Names are compared with their case, so "Ann" is not "ann".
  EXPECT_FALSE(presence.IsOnline("Ann"));
  // An empty list is still a list: it replaces the earlier one, which takes ann offline, while
  // known() stays true.
  presence.OnNameList({});
  EXPECT_TRUE(presence.known());
  EXPECT_FALSE(presence.IsOnline("ann"));
}

}  // namespace
}  // namespace framechat
