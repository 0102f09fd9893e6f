// What the user types: the command line of the one-shot commands and the lines of the
// interactive client; and the text rules that keep the terminal safe.
#include "client/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/input_line.h"
#include "client/screen_text.h"

namespace framechat {
namespace {

// Each row is parsed by itself and all four results are compared, so a row with an empty account
// or a false flag also checks that the parser set nothing it was not given.
TEST(ClientCommandLine, ReadsCommandsWithOptionsAnywhere) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> rest;
    std::string as;
    bool passwordStdin;
  };
  // Options may stand on either side of the command, and a bare -- ends them, which keeps "-1
  // points" as text. --help replaces the command already read, and --version must win without
  // throwing although the port beside it is no number.
  const Case cases[] = {
      {"interactive", {}, "", {}, "", false},
      {"register", {"register", "ann", "--password-stdin"}, "register", {"ann"}, "", true},
      {"option first", {"--password-stdin", "login", "ann"}, "login", {"ann"}, "", true},
      {"say", {"say", "--as", "ann", "hello", "world"}, "say", {"hello", "world"}, "ann", false},
      {"value with =", {"self", "--as=ann", "x"}, "self", {"x"}, "ann", false},
      {"dash text after --",
       {"say", "--as", "ann", "--", "-1 points"},
       "say",
       {"-1 points"},
       "ann",
       false},
      {"msg", {"msg", "--as", "ann", "bo", "hi"}, "msg", {"bo", "hi"}, "ann", false},
      {"send", {"send", "a.bin"}, "send", {"a.bin"}, "", false},
      {"help", {"who", "--help"}, "help", {}, "", false},
      {"version", {"--version", "--port", "x"}, "version", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = ParseCommandLine(c.args);
    EXPECT_EQ(o.command, c.command);
    EXPECT_EQ(o.args, c.rest);
    EXPECT_EQ(o.as, c.as);
    EXPECT_EQ(o.passwordStdin, c.passwordStdin);
  }
}

TEST(ClientCommandLine, HostPortAndTimeoutHaveDefaultsAndLimits) {
  // An empty list stands for the interactive client: there is no command, and the defaults apply.
  ClientOptions o = ParseCommandLine({});
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 17766);
  // Port 1 is the lowest accepted, since 0 is among the refused lines below.
  o = ParseCommandLine({"--host", "example.org", "--port", "1", "--timeout", "5", "ping"});
  EXPECT_EQ(o.host, "example.org");
  EXPECT_EQ(o.port, 1);
  EXPECT_EQ(o.timeout, std::chrono::seconds(5));
  // The interactive client's timeout bounds connecting only, and is shorter.
  EXPECT_EQ(ParseCommandLine({}).timeout, std::chrono::seconds(10));
  EXPECT_EQ(ParseCommandLine({"--timeout", "3"}).timeout, std::chrono::seconds(3));
}

// The default port depends on the whole line. With "ping --tls" the port must still become 17767,
// while in "--port 9000 --tls" the later --tls must not overwrite the 9000 given before it.
TEST(ClientCommandLine, TlsImpliesItsOwnPortUnlessOneIsGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tls;
    uint16_t port;
    std::string ca;
    bool acceptNew;
  };
  const Case cases[] = {
      {"plain", {"ping"}, false, 17766, "", false},
      {"tls", {"--tls", "ping"}, true, 17767, "", false},
      {"tls after the command", {"ping", "--tls"}, true, 17767, "", false},
      {"tls and a port", {"--port", "9000", "--tls"}, true, 9000, "", false},
      {"ca implies tls", {"--ca", "my-ca.pem"}, true, 17767, "my-ca.pem", false},
      {"accept new", {"--tls", "--accept-new", "who"}, true, 17767, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = ParseCommandLine(c.args);
    EXPECT_EQ(o.tls, c.tls);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.caFile, c.ca);
    EXPECT_EQ(o.acceptNew, c.acceptNew);
  }
}

TEST(ClientCommandLine, RefusesWhatCannotWork) {
  // The ports 0 and 65536 lie just outside the valid range, and "12ab" must not be cut down to 12.
  // "--ca" lacks its value, while "--ca=" has an empty one; both are refused.
  const std::vector<std::vector<std::string>> cases = {
      {"dance"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "12ab"},
      {"--port"},
      {"--verbose", "who"},
      {"register"},
      {"register", "a", "b"},
      {"say", "hello"},             // no account to send it
      {"msg", "--as", "a", "bob"},  // no text
      {"who", "--password-stdin"},  // no account to log in
      {"login", "a", "--as", "b"},
      {"who", "--to", "x"},
      {"--as", "a"},  // the interactive client logs in itself
      {"listen", "--count", "0"},
      {"--accept-new", "who"},  // a plain connection has no certificate to accept
      {"--ca"},
      {"--ca=", "who"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The type matters: any other exception fails the row too.
    EXPECT_THROW(ParseCommandLine(args), UsageError);
  }
}

TEST(InteractiveInput, ReadsCommandsAndChats) {
  using C = InputLine::Command;
  struct Case {
    std::string line;
    C command;
    std::string name;
    std::string text;
  };
  // Quotes and backslashes are escaped once more for C++: the row with the doubled quotes is typed
  // as /msg "say ""hi""" x, where each inner pair yields one quote and the last quote closes the
  // name. Blanks between the words of a /msg text shrink to one unless quoted, but a chat line
  // keeps its blanks and quotes as typed, losing only the first slash of a leading pair.
  const Case cases[] = {
      {"", C::kNothing, "", ""},
      {"   ", C::kNothing, "", ""},
      {"hello all", C::kChat, "", "hello all"},
      {"  leading blanks stay", C::kChat, "", "  leading blanks stay"},
      {"//slash first", C::kChat, "", "/slash first"},
      {"/register 王小明", C::kRegister, "王小明", ""},
      {"/login  name with blanks ", C::kLogin, "name with blanks", ""},
      {"/who", C::kWho, "", ""},
      {"/msg bob hi there", C::kMsg, "bob", "hi there"},
      {"/msg \"Mary Ann\" hi", C::kMsg, "Mary Ann", "hi"},
      {"/msg \"say \"\"hi\"\"\" x", C::kMsg, "say \"hi\"", "x"},
      {"/msg bob say \"hi\" twice", C::kMsg, "bob", "say hi twice"},
      {"/msg bob say \\\"hi\\\"", C::kMsg, "bob", "say \"hi\""},
      {"/msg bob  spaced   out", C::kMsg, "bob", "spaced out"},
      {"/msg bob \"  kept  \"", C::kMsg, "bob", "  kept  "},
      {"/register \"two words\"", C::kRegister, "two words", ""},
      {"/register say\\\"hi\\\"", C::kRegister, "say\"hi\"", ""},
      {"/login \"\\\"quoted\\\"\"", C::kLogin, "\"quoted\"", ""},
      {"/send \"/path/my report.txt\"", C::kSend, "", "/path/my report.txt"},
      {"/send C:\\dir\\x.txt", C::kSend, "", "C:\\dir\\x.txt"},
      {"say \"hi\" as typed", C::kChat, "", "say \"hi\" as typed"},
      {"/self note", C::kSelf, "", "note"},
      {"/send /tmp/a file.bin", C::kSend, "", "/tmp/a file.bin"},
      {"/ping", C::kPing, "", ""},
      {"/help", C::kHelp, "", ""},
      {"/quit", C::kQuit, "", ""},
      {"/exit", C::kQuit, "", ""},
      {"/login", C::kWrong, "", ""},
      {"/msg bob", C::kWrong, "", ""},
      {"/msg \"open quote", C::kWrong, "", ""},
      {"/register \"\"", C::kWrong, "", ""},
      {"/msg \"\" hi", C::kWrong, "", ""},
      {"/send \"unclosed", C::kWrong, "", ""},
      {"/who me", C::kWrong, "", ""},
      {"/dance", C::kWrong, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    InputLine in = ParseInputLine(c.line);
    EXPECT_EQ(in.command, c.command);
    EXPECT_EQ(in.name, c.name);
    // The text of a wrong line is left unchecked, but its name must still be empty.
    if (c.command != C::kWrong) {
      EXPECT_EQ(in.text, c.text);
    }
  }
}

TEST(InteractiveInput, OneRuleCutsEveryCommandIntoWords) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    bool wrong;
  };
  // Quotes may open in the middle of a word, so x"a b"y is one word, and a pair of quotes alone is
  // an empty word that still counts. In the last row the first quote opens and the next two make
  // one literal quote, so nothing closes the word. A backslash is dropped only before a quote or
  // another backslash.
  const Case cases[] = {
      {"a  b\tc ", {"a", "b", "c"}, false},
      {"\"a b\" c", {"a b", "c"}, false},
      {"x\"a b\"y", {"xa by"}, false},
      {"\"\" \"\"", {"", ""}, false},
      {"\\\"a", {"\"a"}, false},
      {"\"in \\\" quotes\"", {"in \" quotes"}, false},
      {"\"in \"\" quotes\"", {"in \" quotes"}, false},
      {"back\\\\slash", {"back\\slash"}, false},
      {"lone\\x", {"lone\\x"}, false},
      {"\"open", {}, true},
      {"\"\"\"", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CommandWords split = SplitCommandWords(c.text);
    EXPECT_EQ(split.words, c.words);
    // Only the presence of an error is compared, so its wording can change freely; the words must
    // be empty when there is one.
    EXPECT_EQ(!split.error.empty(), c.wrong);
  }
}

// TypedWord must be the inverse of SplitCommandWords for a single word. A change to the quoting
// rules in one of them has to be matched in the other, or a name would come back altered or in
// pieces.
TEST(InteractiveInput, ATypedWordSplitsBackIntoItself) {
  // The words hold what splitting treats specially: blanks, a tab, quotes and backslashes. The
  // empty word needs quotes of its own, or only /login would come back.
  for (const std::string word :
       {"plain", "two words", "say \"hi\"", "back\\slash", "", "\"", "tab\tx", "\\\""}) {
    SCOPED_TRACE(word);
    CommandWords split = SplitCommandWords("/login " + TypedWord(word));
    EXPECT_EQ(split.words, (std::vector<std::string>{"/login", word}));
  }
  // The round trip would also pass if each word were quoted; these two lines pin that quotes
  // appear only where needed.
  EXPECT_EQ(TypedWord("plain"), "plain");
  EXPECT_EQ(TypedWord("Mary Ann"), "\"Mary Ann\"");
}

TEST(ScreenText, OnlyPrintableTextReachesTheTerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The UTF-8 form of U+FFFD, which SafeText puts in place of what it refuses.
  const std::string r = "\xEF\xBF\xBD";
  // A well-formed but refused character gives one replacement however many bytes it has: C2 9B is
  // the single character U+009B, so with the delete before it the row expects two. Malformed input
  // gives one per byte, so the overlong slash E0 80 AF expects three. Some literals are split
  // before a letter because a hex escape would otherwise take in a following a to f as another
  // digit.
  const Case cases[] = {
      {"plain", "hello 你好", "hello 你好"},
      {"escape", "\x1b]0;title\x07", r + "]0;title" + r},
      {"carriage return", "a\rb", "a" + r + "b"},
      {"delete and C1",
       "a\x7F\xC2\x9B"
       "b",
       "a" + r + r + "b"},
      {"bidi override",
       "\xE2\x80\xAE"
       "abc",
       r + "abc"},
      {"tab", "a\tb", "a\tb"},
      {"broken UTF-8", "a\xE4\xB8", "a" + r + r},
      // Well-formed in shape only: the terminal would get bytes that are no UTF-8.
      {"overlong slash", "a\xE0\x80\xAF", "a" + r + r + r},
      {"surrogate",
       "\xED\xA0\x80"
       "b",
       r + r + r + "b"},
      {"past U+10FFFF", "\xF5\x80\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeText(c.in), c.out);
  }
}

}  // namespace
}  // namespace framechat
