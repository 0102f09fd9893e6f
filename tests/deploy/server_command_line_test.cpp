// The server's command line as parsed, and the folders it leads to.
#include "app/server_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/server_program.h"
#include "tests/client/tls_terminator.h"
#include "tests/support/temp_folder.h"

namespace framechat {
namespace {

// Checks how a list of arguments becomes ServerOptions, and how those become the ServerConfig the
// server runs with. Most tests hand strings to ParseServerCommandLine; where folders, limits,
// sockets or certificates matter, the result goes on to ConfigFor with the executable's path and
// the current folder. Both steps refuse bad input by throwing ServerUsageError, and the tests pin
// its text, so a reworded message has to be changed here too. The last two tests enter through
// ReadServerCommandLine, which covers both steps for another program and answers help or an error
// with an exit status. Tests that need real files make their own temporary folder.
TEST(ServerCommandLine, WithoutOptionsServesAsItAlwaysHas) {
  const ServerOptions o = ParseServerCommandLine({});
  EXPECT_FALSE(o.help);
  EXPECT_FALSE(o.version);
  EXPECT_EQ(o.address, "0.0.0.0");
  EXPECT_EQ(o.port, 17766);
  EXPECT_FALSE(o.folder);
  EXPECT_FALSE(o.log);
}

// Each row states all five results, not only the one its option sets, so an option that disturbs a
// neighbouring field fails as well.
TEST(ServerCommandLine, ReadsEachOptionInBothSpellings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string address;
    uint16_t port;
    std::string folder;  // empty: none given
    // Kept apart from logFile because --log may stand without a file: log is then true and logFile
    // empty, which means standard error. The argument after --log is taken as its file only if it
    // is not an option itself, so "--log --port 5" still sets port 5.
    bool log;
    std::string logFile;
  };
  const Case cases[] = {
      {"port", {"--port", "4000"}, "0.0.0.0", 4000, "", false, ""},
      {"port with =", {"--port=65535"}, "0.0.0.0", 65535, "", false, ""},
      {"port 0 lets the system choose", {"--port", "0"}, "0.0.0.0", 0, "", false, ""},
      {"IPv4 address", {"--listen", "127.0.0.1"}, "127.0.0.1", 17766, "", false, ""},
      {"IPv6 any", {"--listen=::"}, "::", 17766, "", false, ""},
      {"IPv6 loopback", {"--listen", "::1"}, "::1", 17766, "", false, ""},
      {"folder", {"--folder", "data"}, "0.0.0.0", 17766, "data", false, ""},
      {"log to standard error", {"--log"}, "0.0.0.0", 17766, "", true, ""},
      {"log file", {"--log", "x.log"}, "0.0.0.0", 17766, "", true, "x.log"},
      {"log file with =", {"--log=x.log"}, "0.0.0.0", 17766, "", true, "x.log"},
      {"log before an option keeps no file",
       {"--log", "--port", "5"},
       "0.0.0.0",
       5,
       "",
       true,
       ""},
      {"all, the last of a repeated option wins",
       {"--port", "1", "--folder", "/srv/chat", "--listen", "::", "--log", "/var/log/f.log",
        "--port", "2"},
       "::",
       2,
       "/srv/chat",
       true,
       "/var/log/f.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerOptions o = ParseServerCommandLine(c.args);
    EXPECT_EQ(o.address, c.address);
    EXPECT_EQ(o.port, c.port);
    // The folder is optional, and value_or folds "none given" into an empty string to fit the
    // table. That loses nothing, since an empty --folder is refused by the parser.
    EXPECT_EQ(o.folder.value_or("").string(), c.folder);
    EXPECT_EQ(o.log, c.log);
    EXPECT_EQ(o.logFile.string(), c.logFile);
  }
}

// Looks at the value twice, once as parsed and once in the ServerConfig, so that a value which is
// read but not carried over is noticed. Zero is accepted and arrives as 0, not replaced by the
// default of 10000.
TEST(ServerCommandLine, TheRegistrationRateIsPerAddressAndReachesTheConfiguration) {
  const struct {
    std::vector<std::string> args;
    unsigned perMinute;
  } cases[] = {
      {{}, 10000},
      {{"--max-registrations-per-minute", "60"}, 60},
      {{"--max-registrations-per-minute=0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ServerOptions o = ParseServerCommandLine(c.args);
    EXPECT_EQ(o.maxRegistrationsPerMinute, c.perMinute);
    EXPECT_EQ(ConfigFor(o, "/opt/framechat/framechat-server", "/").maxRegistrationsPerMinute,
              c.perMinute);
  }
}

TEST(ServerCommandLine, TheClientLimitsReachTheConfiguration) {
  // Sizes are in bytes with an optional binary suffix: "2G" is 2 << 30 = 2147483648, "64k" in
  // lower case is 64 * 1024 = 65536, and a bare "1500" stays 1500.
  const struct {
    std::vector<std::string> args;
    std::optional<std::size_t> memory;  // none: the machine's share
    uint64_t floodRate;
    unsigned perAddress;
  } cases[] = {
      {{}, std::nullopt, 1024 * 1024, 4096},
      {{"--max-client-memory", "2G"}, std::size_t{2} << 30, 1024 * 1024, 4096},
      {{"--max-client-memory=0", "--flood-rate=0", "--max-per-address=0"}, 0, 0, 0},
      {{"--max-client-memory", "1500", "--flood-rate", "64k", "--max-per-address", "8"},
       1500, 64 * 1024, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ServerConfig config =
        ConfigFor(ParseServerCommandLine(c.args), "/opt/framechat/framechat-server", "/");
    // Compares two optionals, so a limit that was not given and a limit of 0 are different
    // results: nullopt does not equal an optional holding 0.
    EXPECT_EQ(config.maxClientMemory, c.memory);
    EXPECT_EQ(config.floodRate, c.floodRate);
    EXPECT_EQ(config.maxPerAddress, c.perAddress);
  }
}

// An unknown option or a stray word is normally refused, so these calls return only because
// nothing after --help or --version is held against the user.
TEST(ServerCommandLine, HelpAndVersionWinOverWhatFollows) {
  EXPECT_TRUE(ParseServerCommandLine({"--port", "1", "--help", "--bogus"}).help);
  EXPECT_TRUE(ParseServerCommandLine({"-h"}).help);
  EXPECT_TRUE(ParseServerCommandLine({"--version", "stray"}).version);
}

TEST(ServerCommandLine, RefusesWhatItCannotUseSayingWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows sit on the edges of each rule. 65536 and 1025 are one past the largest port and
  // thread count, and 1000000000 is one past 999999999. "0000012345" has a value within range and
  // is still refused, so the spelling counts too. "--port=" carries an empty value and gets the
  // range message, while a bare "--port" has no value at all and gets "wants a value". For
  // "--bogus=1" the message names the option without what follows the equals sign.
  const Case cases[] = {
      {{"--port", "65536"}, "--port wants a number from 0 to 65535, not \"65536\""},
      {{"--port", "-1"}, "--port wants a number from 0 to 65535, not \"-1\""},
      {{"--port", "80x"}, "--port wants a number from 0 to 65535, not \"80x\""},
      {{"--port="}, "--port wants a number from 0 to 65535, not \"\""},
      {{"--port", "0000012345"}, "--port wants a number from 0 to 65535, not \"0000012345\""},
      {{"--port"}, "--port wants a value"},
      {{"--listen", "localhost"},
       "--listen wants a numeric IPv4 or IPv6 address, not \"localhost\""},
      {{"--listen", "10.0.0"}, "--listen wants a numeric IPv4 or IPv6 address, not \"10.0.0\""},
      {{"--listen", "[::1]"}, "--listen wants a numeric IPv4 or IPv6 address, not \"[::1]\""},
      {{"--folder", ""}, "--folder wants a folder"},
      {{"--threads", "0"}, "--threads wants a number from 1 to 1024, not \"0\""},
      {{"--threads", "1025"}, "--threads wants a number from 1 to 1024, not \"1025\""},
      {{"--threads=two"}, "--threads wants a number from 1 to 1024, not \"two\""},
      {{"--log="}, "--log= wants a file name"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"-p", "1"}, "unknown option -p"},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"--max-registrations-per-minute", "-1"},
       "--max-registrations-per-minute wants a number from 0 to 999999999, not \"-1\""},
      {{"--max-registrations-per-minute", "1e3"},
       "--max-registrations-per-minute wants a number from 0 to 999999999, not \"1e3\""},
      {{"--max-registrations-per-minute", "1000000000"},
       "--max-registrations-per-minute wants a number from 0 to 999999999, not \"1000000000\""},
      {{"--max-registrations-per-minute"}, "--max-registrations-per-minute wants a value"},
      {{"--max-client-memory", "1T"},
       "--max-client-memory wants a number of bytes, K, M or G after it for KiB, MiB or GiB, "
       "not \"1T\""},
      {{"--flood-rate", "-5"},
       "--flood-rate wants a number of bytes, K, M or G after it for KiB, MiB or GiB, not \"-5\""},
      {{"--flood-rate", "M"},
       "--flood-rate wants a number of bytes, K, M or G after it for KiB, MiB or GiB, not \"M\""},
      {{"--max-per-address", "many"},
       "--max-per-address wants a number from 0 to 999999999, not \"many\""},
      {{"--control", ""}, "--control wants the path of a socket"},
      {{"--metrics", "9466"},
       "--metrics wants ADDRESS:PORT with a numeric address, such as 127.0.0.1:9466, not \"9466\""},
      {{"--metrics", "localhost:9466"},
       "--metrics wants ADDRESS:PORT with a numeric address, such as 127.0.0.1:9466, not "
       "\"localhost:9466\""},
      {{"--metrics=127.0.0.1:99999"},
       "--metrics wants a port from 0 to 65535 after the colon, not \"127.0.0.1:99999\""},
      {{"--tls-if-present"}, "--tls-if-present wants --tls-port N"},
      {{"--tls-port", "1", "--tls-cert", "c", "--tls-key", "k", "--tls-if-present=yes"},
       "--tls-if-present takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      ParseServerCommandLine(c.args);
      // Reached only when the parser returns instead of throwing. The failure is not fatal, so the
      // remaining rows still run. An exception of another type is not caught here and fails the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const ServerUsageError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Without the option the parsed value is 0. An explicit "--threads 0" is refused, so a 0 in the
// options can only mean that no number was given.
TEST(ServerCommandLine, ThreadsSetsTheNetworkThreadsAndTheDefaultFollowsTheCores) {
  EXPECT_EQ(ParseServerCommandLine({}).threads, 0u);
  EXPECT_EQ(ParseServerCommandLine({"--threads", "3"}).threads, 3u);
  EXPECT_EQ(ConfigFor(ParseServerCommandLine({"--threads=2"}), "/opt/f/framechat-server", "/tmp")
                .threads,
            2u);
}

// The second argument of ConfigFor is split into its folder and its file name, which become
// programFolder and executableName. The third is the current folder, passed in rather than asked
// of the system, so the test does not depend on where it is run.
TEST(ServerConfigFor, WithoutFolderUploadsGoBesideTheExecutableAndTheRestToTheCurrentFolder) {
  ServerOptions o = ParseServerCommandLine({"--listen", "::1", "--port", "9"});
  const ServerConfig config = ConfigFor(o, "/opt/fc/bin/framechat-server", "/home/ann");
  EXPECT_EQ(config.address, "::1");
  EXPECT_EQ(config.port, 9);
  EXPECT_EQ(config.programFolder, "/opt/fc/bin");
  EXPECT_EQ(config.workingFolder, "/home/ann");
  EXPECT_EQ(config.executableName, "framechat-server");
  // The control socket sits beside the accounts file; no metrics unless asked for.
  EXPECT_EQ(config.controlSocket, "/home/ann/framechat.sock");
  // The port is optional because 0 is a port one may ask for; "off" therefore has to be the
  // absence of a value, not a number.
  EXPECT_FALSE(config.metricsPort);
}

// A relative control path is resolved against the current folder and an absolute one is kept. For
// "[::1]:0" the brackets separate the colons of the address from the one before the port, and they
// are dropped: the address is "::1" and the port 0.
TEST(ServerConfigFor, ControlAndMetricsTakeWhatTheyAreGiven) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string control;
    std::string metricsAddress;
    int metricsPort;  // -1: off
  } cases[] = {
      {"relative control path", {"--control", "run/c.sock"}, "/home/ann/run/c.sock", "", -1},
      {"absolute control path", {"--control=/run/framechat/framechat.sock"},
       "/run/framechat/framechat.sock", "", -1},
      {"IPv4 metrics", {"--metrics", "127.0.0.1:9466"}, "/home/ann/framechat.sock", "127.0.0.1", 9466},
      {"IPv6 metrics in brackets", {"--metrics=[::1]:0"}, "/home/ann/framechat.sock", "::1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerConfig config =
        ConfigFor(ParseServerCommandLine(c.args), "/opt/framechat/framechat-server", "/home/ann");
    EXPECT_EQ(config.controlSocket, c.control);
    EXPECT_EQ(config.metricsAddress, c.metricsAddress);
    // Turns an absent port into -1, which no row can ask for, so that "off" and port 0 stay apart
    // in the table.
    EXPECT_EQ(config.metricsPort ? *config.metricsPort : -1, c.metricsPort);
  }
}

TEST(ServerConfigFor, AFolderIsBothFoldersAndARelativeOneStandsInTheCurrentFolder) {
  testsupport::TempFolder top;
  // Has to exist before ConfigFor runs, which refuses a folder that is not there.
  std::filesystem::create_directory(top / "data");
  // All three spellings must give the same path. Paths are compared element by element, so a
  // leftover "." or a trailing slash would make "./data/" differ from "data" although both name
  // one folder.
  for (const std::string& given : {std::string("data"), (top / "data").string(),
                                   std::string("./data/")}) {
    SCOPED_TRACE(given);
    ServerOptions o = ParseServerCommandLine({"--folder", given});
    const ServerConfig config = ConfigFor(o, "/usr/bin/framechat-server", top.path());
    EXPECT_EQ(config.programFolder, top / "data");
    EXPECT_EQ(config.workingFolder, top / "data");
    EXPECT_EQ(config.executableName, "framechat-server");
    EXPECT_EQ(config.controlSocket, top / "data" / "framechat.sock");
  }
}

// Without --folder uploads land beside the executable: in a system folder they could take the
// name of any program that is not installed yet.
TEST(ServerConfigFor, WithoutFolderASystemProgramFolderIsRefusedWithALineNamingFolder) {
  for (const char* folder :
       {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    SCOPED_TRACE(folder);
    // Not every system has all of these folders, so those absent on this machine are skipped.
    if (!std::filesystem::is_directory(folder)) continue;
    try {
      ConfigFor(ParseServerCommandLine({}), std::string(folder) + "/framechat-server", "/home/ann");
      ADD_FAILURE() << "accepted";
    } catch (const ServerUsageError& e) {
      // The message repeats the folder as it was given, so where /bin is a link to /usr/bin the
      // text still says /bin.
      EXPECT_EQ(std::string(e.what()),
                std::string("uploads would be stored in the system folder ") + folder +
                    " beside the server: give --folder DIR for them and the accounts");
    }
    // With a folder, the program's own folder does not matter.
    testsupport::TempFolder data;
    EXPECT_NO_THROW(ConfigFor(ParseServerCommandLine({"--folder", data.path().string()}),
                              std::string(folder) + "/framechat-server", "/home/ann"));
  }
  // A folder reached through a link to a system folder is that folder.
  testsupport::TempFolder top;
  // The path of the link itself looks harmless, so comparing names alone would accept it; the link
  // has to be followed before the folder is judged.
  std::filesystem::create_directory_symlink("/usr/bin", top / "bin");
  EXPECT_THROW(ConfigFor(ParseServerCommandLine({}), top / "bin" / "framechat-server", top.path()),
               ServerUsageError);
}

// The log file kept among the uploads is one of the server's own files, which no upload takes.
TEST(ServerConfigFor, ALogFileInTheProgramFolderIsOneOfTheServersOwnFiles) {
  testsupport::TempFolder top;
  std::filesystem::create_directory(top / "data");
  // A relative log file is resolved against the current folder, not against --folder.
  // "data/events.log" thus lies in the program folder top/data, while "events.log" lands in top,
  // outside it. "./data/../data/events.log" counts as inside, so the path is reduced before it is
  // compared.
  const struct {
    std::vector<std::string> args;
    bool own;
  } cases[] = {
      {{"--folder", "data", "--log", "data/events.log"}, true},
      {{"--folder", "data", "--log", (top / "data" / "events.log").string()}, true},
      {{"--folder", "data", "--log", "./data/../data/events.log"}, true},
      {{"--folder", "data", "--log", "events.log"}, false},
      {{"--folder", "data", "--log"}, false},
      {{"--folder", "data"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ServerConfig config =
        ConfigFor(ParseServerCommandLine(c.args), "/opt/fc/framechat-server", top.path());
    const auto& own = config.ownFileNames;
    EXPECT_EQ(std::find(own.begin(), own.end(), "events.log") != own.end(), c.own);
    // The control socket's default place is the same folder, so its name has to be listed in every
    // row, whether or not a log file is.
    EXPECT_NE(std::find(own.begin(), own.end(), "framechat.sock"), own.end());
  }
}

TEST(ServerConfigFor, RefusesAFolderThatIsNotThere) {
  testsupport::TempFolder top;
  top.Write("file", "x");
  const struct {
    std::string name;
    std::string why;
  } cases[] = {{"missing", "No such file or directory"}, {"file", "not a folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConfigFor(ParseServerCommandLine({"--folder", c.name}), "/usr/bin/framechat-server",
                top.path());
      ADD_FAILURE() << "accepted";
    } catch (const ServerUsageError& e) {
      // The message shows the resolved path, not the word typed: "missing" is reported as the full
      // path below the temporary folder, followed by the reason. "file" exists, so it fails for
      // being no folder.
      EXPECT_EQ(e.what(), "--folder " + (top / c.name).string() + ": " + c.why);
    }
  }
}

// The packaged unit asks for TLS with a certificate that may not be installed: only a missing
// file turns TLS off; a file that is there and cannot serve still stops the start.
TEST(ServerConfigFor, TlsIfPresentTurnsTlsOffOnlyForAMissingFile) {
  testsupport::TestCertificates certs;
  // Stops the whole test if the certificates could not be made, because every row below would then
  // fail for an unrelated reason.
  ASSERT_EQ(certs.error(), "");
  testsupport::TempFolder top;
  top.Write("garbage.pem", "no certificate\n");
  const std::string garbage = (top.path() / "garbage.pem").string();
  const std::string missing = (top.path() / "missing.pem").string();
  // A row has one of three outcomes: both texts empty means TLS is on, absent filled means the
  // server starts without it, and refusal filled means ConfigFor throws. The first and last
  // "missing" rows use the same files and differ only in ifPresent, which turns a refusal into a
  // start without TLS.
  const struct {
    const char* what;
    std::string cert, key;
    bool ifPresent;
    std::string absent;  // the line when TLS is off; empty when it is on
    std::string refusal;  // what() when the start is refused
  } cases[] = {
      {"both there", certs.Cert("self"), certs.Key("self"), true, "", ""},
      {"no certificate", missing, certs.Key("self"), true,
       "no TLS listener: --tls-cert " + missing + " does not exist", ""},
      {"no key", certs.Cert("self"), missing, true,
       "no TLS listener: --tls-key " + missing + " does not exist", ""},
      {"a certificate that is no PEM", garbage, certs.Key("self"), true, "",
       "--tls-cert " + garbage + ": no PEM certificate in it"},
      {"an expired one", certs.Cert("expired"), certs.Key("expired"), true, "", "expired on"},
      {"no certificate, and TLS wanted", missing, certs.Key("self"), false, "",
       "--tls-cert " + missing + ": cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--folder", top.path().string(), "--tls-port", "17767",
                                  "--tls-cert", c.cert, "--tls-key", c.key};
    if (c.ifPresent) args.push_back("--tls-if-present");
    try {
      const ServerConfig config =
          ConfigFor(ParseServerCommandLine(args), "/usr/bin/framechat-server", top.path());
      // Getting here means nothing was thrown, so a row that expects a refusal fails at this
      // point.
      EXPECT_EQ(c.refusal, "") << "accepted";
      EXPECT_EQ(config.tlsAbsent, c.absent);
      // tls is set exactly when there is no line explaining its absence; the two must not
      // contradict each other.
      EXPECT_EQ(config.tls != nullptr, c.absent.empty());
      // A reload reads the same files again, wherever the server's current folder is then.
      EXPECT_EQ(config.tlsCertFile, c.absent.empty() ? std::filesystem::path(c.cert) : "");
    } catch (const ServerUsageError& e) {
      // Needed before the search below: find returns 0 for an empty string, so a row that expects
      // no refusal would otherwise match any message.
      EXPECT_NE(c.refusal, "") << e.what();
      // Looks for a part of the message only, because the text around "expired on" depends on the
      // certificate made for this run.
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

// The programs that run the server for the benchmarks and the fault tests read its command line
// with an option of their own, taken out wherever it stands; the rest is the server's.
TEST(ServerLaunch, AProgramsOwnOptionIsTakenOutAndTheRestReadAsTheServerReadsIt) {
  testsupport::TempFolder folder;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> readyFd;
    bool log;
    std::string logFile;
  } cases[] = {
      {"before the server's options", {"--ready-fd", "5", "--log"}, "5", true, ""},
      {"after them, joined by =", {"--log", "f.log", "--ready-fd=7"}, "7", true, "f.log"},
      {"never the file of a --log before it", {"--log", "--ready-fd", "9"}, "9", true, ""},
      {"left out", {}, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Added at the end of each row, so a row ending in "--log" also shows that --log does not
    // swallow "--folder" as its file.
    args.insert(args.end(), {"--folder", folder.path().string()});
    const ServerLaunch launch = ReadServerCommandLine("prog", args, {"--ready-fd"});
    // No exit status means the command line was accepted and the calling program goes on to start
    // the server.
    EXPECT_EQ(launch.exitStatus, std::nullopt);
    const auto own = launch.own.find("--ready-fd");
    // Turns the lookup into an optional, so that "not given" can be compared with the table
    // directly. The value stays text, "5" and not 5; reading it as a number is left to the program
    // that owns the option.
    EXPECT_EQ(own == launch.own.end() ? std::nullopt : std::optional(own->second), c.readyFd);
    EXPECT_EQ(launch.options.log, c.log);
    EXPECT_EQ(launch.options.logFile.string(), c.logFile);
    EXPECT_EQ(launch.config.workingFolder, folder.path());
  }
}

TEST(ServerLaunch, HelpAndAWrongCommandLineEndAtOnceAsTheServerDoesUnderTheProgramsName) {
  // Help is a success: status 0 with the usage text on standard output. Everything refused ends
  // with status 2 and one line on standard error that begins with the program's name. The same
  // "--ready-fd 5" is an unknown option once ownOptions does not list it.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> ownOptions;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"help", {"--ready-fd", "5", "--help"}, {"--ready-fd"}, 0, ServerUsageText(), ""},
      {"own option without its value",
       {"--port", "0", "--ready-fd"},
       {"--ready-fd"},
       2,
       "",
       "prog: --ready-fd wants a value\n"},
      {"another program's option",
       {"--ready-fd", "5"},
       {},
       2,
       "",
       "prog: unknown option --ready-fd\n"},
      {"a value the server refuses",
       {"--ready-fd", "5", "--port", "x"},
       {"--ready-fd"},
       2,
       "",
       "prog: --port wants a number from 0 to 65535, not \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const ServerLaunch launch = ReadServerCommandLine("prog", c.args, c.ownOptions);
    // Both captures end before the first check, because the test framework prints its own failures
    // to standard output and they would be swallowed.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // An empty optional does not equal 0, so the help row also proves that a status was set at
    // all.
    EXPECT_EQ(launch.exitStatus, c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace framechat
