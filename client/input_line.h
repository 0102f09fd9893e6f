#pragma once

#include <string>

// What a line typed into the interactive client asks for. A line without a leading slash is a
// chat to everyone; "//" at its start sends a text that begins with one slash.
namespace framechat {

struct InputLine {
  enum class Command {
    kNothing,  // an empty line
    kChat,     // text: to everyone
    kRegister,
    kLogin,  // name
    kWho,
    kMsg,   // name: the recipient, text
    kSelf,  // text
    kSend,  // text: the path
    kPing,
    kHelp,
    kQuit,
    kWrong,  // text: what is wrong with the line
  };
  Command command = Command::kNothing;
  std::string name;
  std::string text;
};

// Reads one typed line. A name or path runs to the end of the line; the recipient of /msg is
// its first word, or a double-quoted name ("" inside for a double quote) when it holds blanks.
InputLine ParseInputLine(const std::string& line);

// The text of /help.
std::string InteractiveHelp();

}  // namespace framechat
