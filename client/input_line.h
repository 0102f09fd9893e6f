#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a line typed into the interactive client asks for. A line without a leading slash is a
// chat to everyone, sent as typed; "//" at its start sends a text that begins with one slash.
// A command's words all follow one rule, SplitCommandWords.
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

struct CommandWords {
  std::vector<std::string> words;
  std::string error;  // why the text cannot be split; empty when it can
};

// Cuts a command into words. Blanks (spaces, tabs) separate words; double quotes group words
// into one and are removed, and within quotes "" stands for one double quote; \" stands for a
// double quote and \\ for a backslash, in quotes or not; any other backslash stays as it is.
// A double quote that is not closed is an error.
CommandWords SplitCommandWords(std::string_view text);

// The word as it would be typed so that SplitCommandWords gives it back: in double quotes,
// with \" and \\ inside, when it is empty or holds blanks, quotes or backslashes.
std::string TypedWord(const std::string& word);

// Reads one typed line. The name, text or path that ends a command is all its words that are
// left, joined by one blank: "/msg bob hi  there" sends "hi there", "/msg \"Mary Ann\" hi"
// goes to Mary Ann.
InputLine ParseInputLine(const std::string& line);

// The text of /help.
std::string InteractiveHelp();

}  // namespace framechat
