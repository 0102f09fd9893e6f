#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/event_log.h"

// The events of the server's run: its start, reloads, the operator's window and signals, its
// stop.
namespace framechat {

namespace events {

// The first line of a run: version, folder, listener and the accounts loaded.
std::string Started(std::string_view version, const std::filesystem::path& folder,
                    std::string_view listener, std::size_t accounts);
// An error shown to the operator (a dialog in the window, standard error headless).
std::string ErrorShown(std::string_view message);
// by: what asked for the reload, such as "SIGHUP" or "framechatctl".
std::string Reloaded(std::string_view by);
std::string LogReopened();
// A reload's new TLS certificate, from certFile; or why it was not taken.
std::string TlsReloaded(const std::filesystem::path& certFile);
std::string TlsNotReloaded(std::string_view why);
// signalName: what asked for the close, such as "SIGHUP".
std::string CloseRequested(std::string_view signalName);
std::string ShuttingDown(std::size_t connections);
std::string Stopped();

}  // namespace events

}  // namespace framechat
