#pragma once

// The protocol's fixed texts: the kinds of frames, the exchange files' names and the words the
// server sends. The texts of the layers above stand in their own folder's texts.h.
namespace framechat::texts {

// Kinds of frames.
inline constexpr const char* kKindFile = "file";
inline constexpr const char* kKindLogin = "denglu";
inline constexpr const char* kKindRegister = "zhuce";
inline constexpr const char* kKindServerFile = "fuwuqi";
inline constexpr const char* kKindChat = "chat";
inline constexpr const char* kKindName = "name";
inline constexpr const char* kKindHeartbeat = "xintiao";
inline constexpr const char* kKindLoginOk = "dengluok";
inline constexpr const char* kKindLoginNo = "dengluno";
inline constexpr const char* kKindRegisterOk = "zhuceok";
inline constexpr const char* kKindRegisterNo = "zhuceno";
inline constexpr const char* kKindNotice = "xiaoxi";

// Exchange files.
inline constexpr const char* kAccountsFile = "zh.txt";
inline constexpr const char* kLoginRequestFile = "denglu.txt";
inline constexpr const char* kLoginOkFile = "dengluok.txt";
inline constexpr const char* kLoginNoFile = "dengluno.txt";
inline constexpr const char* kRegisterRequestFile = "zhuce.txt";
inline constexpr const char* kRegisterOkFile = "zhuceok.txt";
inline constexpr const char* kRegisterNoFile = "zhuceno.txt";
inline constexpr const char* kChatRequestFile = "chat.txt";
inline constexpr const char* kChatAllFile = "chatall.txt";
inline constexpr const char* kChatSameFile = "chatsame.txt";
inline constexpr const char* kChatOneFile = "chatone.txt";
inline constexpr const char* kNameListFile = "namelist.txt";
inline constexpr const char* kHeartbeatRequestFile = "xintiao.txt";
inline constexpr const char* kHeartbeatReplyFile = "xintiaos.txt";
inline constexpr const char* kNoticeSourceFile = "xt.txt";
inline constexpr const char* kNoticeFile = "xiaoxi.txt";

// The server's own files beside the exchange files, which no upload may replace.
// The operator tools' control socket in the program folder.
inline constexpr const char* kControlSocketFile = "framechat.sock";
// An accounts file that could not be read whole is kept aside under its name, this, and a time.
inline constexpr const char* kKeptCopyMark = ".unread-";
// An accounts file with lines that became no account is copied whole under its name, this, and
// a time, before any save replaces it.
inline constexpr const char* kDamagedCopyMark = ".damaged-";

// Senders and recipients of the server's own frames.
inline constexpr const char* kServer = "server";
inline constexpr const char* kClient = "client";
inline constexpr const char* kEveryone = "所有人";

// The last line of every heartbeat reply.
inline constexpr const char* kHeartbeatConfirmation = "与服务器连接成功！";

}  // namespace framechat::texts
