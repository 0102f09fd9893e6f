/*
 * Turns one typed line into an InputLine that the shell can switch on, without any I/O or kept
 * state. ParseInputLine settles blank lines and chat first, on the raw text, so quotes and
 * backslashes in a chat stay untouched. Only a line that starts with a single slash goes through
 * SplitCommandWords, and its words are then matched against the commands. Mistakes come back as
 * kWrong with the text to show, not as exceptions.
 */
#include "client/input_line.h"

namespace framechat {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

InputLine Wrong(const std::string& why) { return {InputLine::Command::kWrong, "", why}; }

std::string Joined(std::vector<std::string>::const_iterator first,
                   std::vector<std::string>::const_iterator last) {
  std::string text;
  for (auto it = first; it != last; ++it) text += (it == first ? "" : " ") + *it;
  return text;
}

}  // namespace

CommandWords SplitCommandWords(std::string_view text) {
  CommandWords out;
  std::string word;
  // Without this flag /msg "" hi would lose its empty word and hi would become the recipient.
  bool inWord = false;  // a word has begun, even if it is still empty ("")
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The NUL past the end matches no test below, so a backslash that ends the text is kept as an
    // ordinary character.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // Tested before the quote branches, so an escaped quote neither opens nor closes a group.
    if (c == '\\' && (next == '"' || next == '\\')) {
      word += next;
      inWord = true;
      ++i;
    } else if (c == '"' && quoted && next == '"') {
      word += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (IsBlank(c) && !quoted) {
      if (inWord) out.words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) {
    out.error = "no closing double quote";
    // No words are left beside an error, so callers must check error before they index words.
    out.words.clear();
    return out;
  }
  if (inWord) out.words.push_back(std::move(word));
  return out;
}

std::string TypedWord(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"\\") == std::string::npos) return word;
  std::string typed = "\"";
  for (char c : word) {
    // A bare backslash at the end of the word would otherwise escape the closing quote.
    if (c == '"' || c == '\\') typed += '\\';
    typed += c;
  }
  return typed + "\"";
}

InputLine ParseInputLine(const std::string& line) {
  using C = InputLine::Command;
  if (line.find_first_not_of(" \t") == std::string::npos) return {C::kNothing, "", ""};
  // Tests the very first character, so a line with a blank before its slash is chat.
  if (line[0] != '/') return {C::kChat, "", line};
  if (line.rfind("//", 0) == 0) return {C::kChat, "", line.substr(1)};
  const CommandWords split = SplitCommandWords(line);
  if (!split.error.empty()) return Wrong(split.error + "; /help says how to quote");
  const std::vector<std::string>& words = split.words;
  // The line starts with a slash, so a split without error has at least one word.
  const std::string& command = words[0];
  const std::string rest = Joined(words.begin() + 1, words.end());
  if (command == "/register" || command == "/login") {
    if (rest.empty()) return Wrong("usage: " + command + " NAME (the password is asked for)");
    return {command == "/register" ? C::kRegister : C::kLogin, rest, ""};
  }
  if (command == "/msg") {
    // The size test keeps begin() + 2 within the vector.
    const std::string text = words.size() > 2 ? Joined(words.begin() + 2, words.end()) : "";
    if (words.size() < 3 || words[1].empty() || text.empty()) {
      return Wrong("usage: /msg USER TEXT");
    }
    return {C::kMsg, words[1], text};
  }
  if (command == "/self") {
    if (rest.empty()) return Wrong("usage: /self TEXT");
    return {C::kSelf, "", rest};
  }
  if (command == "/send") {
    if (rest.empty()) return Wrong("usage: /send FILE");
    return {C::kSend, "", rest};
  }
  // Counts words, not text: /who "" has two words and gets the usage line.
  const bool bare = words.size() == 1;
  if (command == "/who" && bare) return {C::kWho, "", ""};
  if (command == "/ping" && bare) return {C::kPing, "", ""};
  if (command == "/help" && bare) return {C::kHelp, "", ""};
  if ((command == "/quit" || command == "/exit") && bare) return {C::kQuit, "", ""};
  if (command == "/who" || command == "/ping" || command == "/help" || command == "/quit" ||
      command == "/exit") {
    return Wrong("usage: " + command + " (no arguments)");
  }
  return Wrong("unknown command " + command + "; /help lists the commands");
}

std::string InteractiveHelp() {
  return R"(commands:
  /register NAME   create an account and log in as it (the password is asked twice, not shown)
  /login NAME      log in (the password is asked for, not shown)
  /who             who is online
  TEXT             chat to everyone, sent as typed (start with // for a text that begins with /)
  /msg USER TEXT   chat to one user
  /self TEXT       chat to yourself
  /send FILE       upload FILE into the server's folder
  /ping            heartbeat: is the server there?
  /help            this list
  /quit            leave (Ctrl-D too)

words in commands: blanks separate them; double quotes group words into one and are removed
  (/msg "Mary Ann" hi, /send "/tmp/my report.txt"); \" is a double quote and \\ a backslash,
  in quotes or not ("" too, inside quotes). A name, text or file at the end of a command is
  the rest of its words, joined by one blank.
)";
}

}  // namespace framechat
