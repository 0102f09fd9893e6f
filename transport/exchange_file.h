#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Exchange files: UTF-8 text files of lines, always read whole and written whole.
//
// Written form: EF BB BF, then every line followed by CR LF (the last one too).
// Read form: an optional leading EF BB BF is skipped, the rest must be strict UTF-8, and a line
// ends at CR LF, CR or LF; text after the last line end is a last line when it is not empty.
namespace framechat {

using Lines = std::vector<std::string>;  // UTF-8, no line-end characters

// Bytes of the written form of lines.
std::string EncodeExchangeFile(const Lines& lines);

// Lines of the bytes of a file. Throws Error(kEncoding) when any sequence is not valid UTF-8;
// nothing is returned in part.
Lines DecodeExchangeFile(std::string_view bytes);

// Reads the whole file. Throws FileOpenError when it cannot be opened (missing, a folder,
// access denied) and Error(kEncoding) when it is not valid UTF-8.
Lines ReadExchangeFile(const std::filesystem::path& path);

// Replaces the whole file with the lines. A new file is created owner-only (0600); a symbolic
// link in the file's place is not followed. Throws FileCreateError when the file cannot be
// created (an existing file then keeps its content) and WriteError when the disk takes fewer
// bytes than were written.
void WriteExchangeFile(const std::filesystem::path& path, const Lines& lines);

// Like WriteExchangeFile, but all or nothing: the bytes go to a temporary file in the same
// folder, reach the disk, and the temporary is renamed over the file. A crash or a full disk
// leaves the old file or the new one, never a torn one. Errors as WriteExchangeFile.
void WriteExchangeFileAtomic(const std::filesystem::path& path, const Lines& lines);

// The line at index, or ListIndexError when the list is shorter.
const std::string& LineAt(const Lines& lines, std::size_t index);

}  // namespace framechat
