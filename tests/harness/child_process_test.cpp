#include "harness/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "harness/process_figures.h"
#include "harness/temp_folder.h"

namespace framechat::harness {
namespace {

using namespace std::chrono_literals;

Launch Shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

// All a pipe or a terminal's master gives until its other end has closed.
std::string ReadToEnd(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(ChildProcess, TellsHowTheChildEnded) {
  struct Case {
    const char* name;
    Launch launch;
    int status;
  };
  const Case cases[] = {
      {"exit code", Shell("exit 3"), 3},
      {"signal", Shell("kill -KILL $$"), 128 + SIGKILL},
      {"no such program", {.argv = {"/nonexistent/framechat-none"}}, 127},
      // The test ignores SIGPIPE; the child must start with the default, or a shell that
      // inherits the ignore cannot take it back.
      {"signals at their defaults", Shell("kill -PIPE $$; exit 0"), 128 + SIGPIPE},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    ChildProcess child(c.launch);
    EXPECT_EQ(child.Wait(10s), c.status) << c.name;
    EXPECT_FALSE(child.running()) << c.name;
  }
}

TEST(ChildProcess, GivesItsStreamsEnvironmentFolderAndLimits) {
  TempFolder folder;
  folder.Write("in", "typed\n");
  ::setenv("FRAMECHAT_HARNESS_GONE", "here", 1);
  Launch launch = Shell(
      "pwd; cat; echo \"$FRAMECHAT_HARNESS_SET|${FRAMECHAT_HARNESS_GONE-unset}\"; ulimit -n; "
      "echo oops >&2");
  launch.folder = folder.path();
  launch.input = folder / "in";
  launch.output = folder / "out";
  launch.errors = folder / "err";
  launch.environment = {"FRAMECHAT_HARNESS_SET=1", "FRAMECHAT_HARNESS_GONE"};
  launch.limits = {{RLIMIT_NOFILE, 64}};
  ChildProcess child(launch);
  ASSERT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(folder.Read("out"),
            std::filesystem::canonical(folder.path()).string() + "\ntyped\n1|unset\n64\n");
  EXPECT_EQ(folder.Read("err"), "oops\n");

  // Without a file of its own, standard error goes with standard output.
  launch.errors.clear();
  ChildProcess both(launch);
  ASSERT_EQ(both.Wait(10s), 0);
  EXPECT_TRUE(folder.Read("out").ends_with("64\noops\n")) << folder.Read("out");
}

TEST(ChildProcess, TakesItsStreamsFromDescriptorsOfOurs) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Fd typing(in[1]), reading(out[0]), childIn(in[0]), childOut(out[1]);
  Launch launch = Shell("cat; echo oops >&2");
  launch.input = "/nonexistent/framechat-none";  // the descriptor goes before the file
  launch.inputFd = childIn.get();
  launch.outputFd = childOut.get();
  ChildProcess child(launch);
  childIn.Reset();
  childOut.Reset();
  ASSERT_EQ(::write(typing.get(), "typed\n", 6), 6);
  typing.Reset();
  EXPECT_EQ(ReadToEnd(reading.get()), "typed\noops\n");
  EXPECT_EQ(child.Wait(10s), 0);
}

TEST(ChildProcess, MakesATerminalTheControllingOneOnlyWhenAsked) {
  for (const bool controlling : {true, false}) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Fd ours(master), theirs(slave);
    // /dev/tty opens only for a process with a controlling terminal.
    Launch launch = Shell("echo here > /dev/tty");
    launch.inputFd = launch.outputFd = slave;
    launch.newSession = true;
    launch.controllingTerminal = controlling;
    ChildProcess child(launch);
    theirs.Reset();
    const int status = child.Wait(10s);
    const std::string shown = ReadToEnd(master);
    EXPECT_EQ(status == 0, controlling) << shown;
    EXPECT_EQ(shown == "here\r\n", controlling) << shown;
  }
}

TEST(ChildProcess, KeepsOnlyTheDescriptorsItIsGiven) {
  TempFolder folder;
  // Neither is opened close-on-exec, as careless code would leave them.
  const int given = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  const int leaked = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(given, 0);
  ASSERT_GE(leaked, 0);
  Launch launch = Shell("[ -e /proc/$$/fd/" + std::to_string(given) + " ] && [ ! -e /proc/$$/fd/" +
                        std::to_string(leaked) + " ]");
  launch.inherit = {given};
  ChildProcess child(launch);
  EXPECT_EQ(child.Wait(10s), 0);
  ::close(given);
  ::close(leaked);
}

TEST(ChildProcess, GetsItsInputEvenWhenOurStandardInputIsClosed) {
  TempFolder folder;
  folder.Write("in", "typed\n");
  // The input file then opens as descriptor 0, the number it must end up at.
  const int saved = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  ChildProcess child({.argv = {"/bin/cat"}, .input = folder / "in", .output = folder / "out"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(folder.Read("out"), "typed\n");
}

TEST(ChildProcess, RunsAsAnotherUserWithNoneOfOurGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  TempFolder folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  // A supplementary group of ours for the while, as a root shell in group adm would have.
  std::vector<gid_t> ours(static_cast<std::size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(ours.size()), ours.data());
  const gid_t adm = 4;
  ASSERT_EQ(::setgroups(1, &adm), 0);
  ChildProcess child(
      {.argv = {"/bin/sh", "-c", "id -u; id -G"}, .output = folder / "out", .user = 65534});
  ::setgroups(ours.size(), ours.data());
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(folder.Read("out"), "65534\n65534\n");
}

TEST(ChildProcess, StopsGentlyThenByForce) {
  ChildProcess gentle(Shell("exec sleep 30"));
  const ChildProcess::Stopped ended = gentle.Stop(10s);
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.status, 128 + SIGTERM);

  // Started only once the trap is set, or the first SIGTERM could come before it.
  TempFolder folder;
  ChildProcess stubborn(
      Shell("trap '' TERM; echo > " + (folder / "ready").string() + "; while :; do sleep 1; done"));
  while (!folder.Exists("ready")) std::this_thread::sleep_for(5ms);
  const ChildProcess::Stopped killed = stubborn.Stop(200ms);
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_GE(killed.seconds, 0.2);
  EXPECT_FALSE(stubborn.running());
}

TEST(ChildProcess, AWaitPastItsGuardKillsAndTheEndReapsWhatRuns) {
  ChildProcess waited(Shell("exec sleep 30"));
  EXPECT_EQ(waited.Wait(50ms), -1);
  EXPECT_EQ(waited.Ended(), 128 + SIGKILL);

  pid_t pid;
  {
    ChildProcess dropped(Shell("exec sleep 30"));
    pid = dropped.pid();
    EXPECT_EQ(dropped.Ended(), std::nullopt);
  }
  // Reaped, not left a zombie: the pid is gone.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessFigures, ReadAChildsDescriptorsAndCpuTime) {
  ChildProcess busy(Shell("exec 7</dev/null; while :; do :; done"));
  const auto start = std::chrono::steady_clock::now();
  double cpu = 0;
  // A spinning child uses CPU time until it is stopped; the clock must see some of it.
  while (cpu <= 0.05 && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(10ms);
    cpu = CpuSeconds(busy.pid());
  }
  EXPECT_GT(cpu, 0.05);
  EXPECT_LT(cpu, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // 0, 1, 2 and 7 (and /dev/null's of nothing else).
  EXPECT_EQ(OpenDescriptors(busy.pid()), 4u);
  EXPECT_GE(ReadProcMemory(busy.pid()).threads, 1);
  const pid_t pid = busy.pid();
  busy.Kill();
  EXPECT_EQ(CpuSeconds(pid), -1);
  EXPECT_EQ(ReadProcMemory(pid).threads, -1);
}

}  // namespace
}  // namespace framechat::harness
