#pragma once

#include <filesystem>
#include <string>

#include "client/frame_client.h"

// The requests a client sends, each as the frame the server expects: the server stores the
// request's file under its name and reads it back by that fixed name, so every request file
// here carries exactly the name its handler reads. Fields 2 and 3 of a request are not read by
// the server; they are always "client" and "server", which hold no "|" that could shift the
// kind out of field 4.
namespace framechat {

void SendRegisterRequest(FrameClient& client, const std::string& name, const std::string& password);
void SendLoginRequest(FrameClient& client, const std::string& name, const std::string& password);
// Any file will do: the server does not read it.
void SendNameRequest(FrameClient& client);
// Line 0 the sender (logged in on this connection), line 1 the recipient, then the message.
void SendChatRequest(FrameClient& client, const std::string& sender, const std::string& recipient,
                     const Lines& message);
void SendHeartbeat(FrameClient& client, const Lines& lines);

// The name under which the server stores an upload of path: its last component, cut again at
// the last backslash or colon as the server does. Throws Error(kRefusedName) with the reason when
// the server would refuse it (RefusedFileName: it ends the connection for those) or a header cannot
// carry it (not UTF-8, a control character).
std::string UploadName(const std::filesystem::path& path);

// Streams the file as a frame of kind "file" under UploadName(path). The server stores it and
// sends no reply; a heartbeat after it tells when it has been stored.
void SendUpload(FrameClient& client, const std::filesystem::path& path,
                const FrameClient::Progress& progress = nullptr);

// The message lines of a text typed on one line or given on a command line: "\n" splits.
Lines MessageLines(const std::string& text);

}  // namespace framechat
