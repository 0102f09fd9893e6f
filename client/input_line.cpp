#include "client/input_line.h"

namespace framechat {

namespace {

std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

InputLine Wrong(const std::string& why) { return {InputLine::Command::kWrong, "", why}; }

// Splits "/msg" arguments into the recipient and the text.
InputLine Message(const std::string& rest) {
  InputLine in{InputLine::Command::kMsg, "", ""};
  std::size_t i = 0;
  if (!rest.empty() && rest[0] == '"') {
    for (i = 1; i < rest.size(); ++i) {
      if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"') {
        in.name += '"';
        ++i;
      } else if (rest[i] == '"') {
        break;
      } else {
        in.name += rest[i];
      }
    }
    if (i >= rest.size()) return Wrong("no closing quote after the name in /msg");
    ++i;
  } else {
    i = rest.find_first_of(" \t");
    in.name = rest.substr(0, i);
    if (i == std::string::npos) i = rest.size();
  }
  in.text = TrimBlanks(rest.substr(i));
  if (in.name.empty() || in.text.empty()) return Wrong("usage: /msg USER TEXT");
  return in;
}

}  // namespace

InputLine ParseInputLine(const std::string& line) {
  using C = InputLine::Command;
  if (TrimBlanks(line).empty()) return {C::kNothing, "", ""};
  if (line[0] != '/') return {C::kChat, "", line};
  if (line.rfind("//", 0) == 0) return {C::kChat, "", line.substr(1)};
  const auto space = line.find_first_of(" \t");
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : TrimBlanks(line.substr(space));
  if (command == "/register" || command == "/login") {
    if (rest.empty()) return Wrong("usage: " + command + " NAME (the password is asked for)");
    return {command == "/register" ? C::kRegister : C::kLogin, rest, ""};
  }
  if (command == "/msg") return Message(rest);
  if (command == "/self") {
    if (rest.empty()) return Wrong("usage: /self TEXT");
    return {C::kSelf, "", rest};
  }
  if (command == "/send") {
    if (rest.empty()) return Wrong("usage: /send FILE");
    return {C::kSend, "", rest};
  }
  const bool bare = rest.empty();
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
  /register NAME   create an account (the password is asked for, not shown)
  /login NAME      log in (the password is asked for, not shown)
  /who             who is online
  TEXT             chat to everyone (start with // to send a text that begins with /)
  /msg USER TEXT   chat to one user ("a name" in double quotes when it has blanks)
  /self TEXT       chat to yourself
  /send FILE       upload FILE into the server's folder
  /ping            heartbeat: is the server there?
  /help            this list
  /quit            leave (Ctrl-D too)
)";
}

}  // namespace framechat
