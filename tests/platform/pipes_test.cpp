/*
 * Runs /bin/sh scripts as real child processes to test the pipe helpers and process waiting. start
 * spawns a script with input and output piped and throws if spawning fails; in turns a duration
 * into a deadline from now. The exchange tests cover a request and a reply that each outgrow a
 * pipe, a reply capped with the rest drained, a helper that never reads, and a silent helper.
 * LineReader is checked for whole lines, overlong lines and deadlines. The Spawn tests check the
 * SIGPIPE disposition children get and how wait_for and wait_or_kill behave.
 */
#include "platform/pipes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Stdio;

platform::Process start(const std::string& script) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", script};
  options.input = Stdio::pipe;
  options.output = Stdio::pipe;
  auto child = platform::spawn(options);
  // Throwing fails the running test with the spawn error, since ASSERT macros need a void
  // function.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

platform::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(Spawn, ChildrenStartWithSigpipeAtItsDefault) {
  // This test process ignores SIGPIPE, as the program does.
  ::signal(SIGPIPE, SIG_IGN);
  // $$ is the child shell's own pid, and the SigIgn line of its status file holds the
  // ignored-signal mask in hex.
  auto child = start("grep SigIgn /proc/$$/status");
  child.input().reset();
  auto out = platform::read_to_end(child.output().get(), 4096);
  ASSERT_TRUE(out);
  auto mask = std::stoull(out->bytes.substr(out->bytes.find(':') + 1), nullptr, 16);
  // A set bit SIGPIPE-1 (bit 12 for signal 13) would mean the ignore survived exec.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out->bytes;
  EXPECT_TRUE(child.wait()->success());
}

TEST(Spawn, WaitForGivesUpAtItsDeadlineAndWaitOrKillEndsTheChild) {
  auto child = start("exec sleep 30");
  // A result with no value means the child was still running at the deadline.
  auto early = child.wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  EXPECT_FALSE(child.reaped());
  // sleep 30 cannot end within 50 ms, so wait_or_kill must kill it with SIGKILL and reap it.
  auto killed = child.wait_or_kill(50ms);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);

  auto quick = start("exit 3");
  auto done = quick.wait_for(10s);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->code, 3);
}

TEST(Exchange, AHelperThatAnswersBeforeReadingCannotDeadlockUs) {
  // The helper writes 1 MiB before it reads anything; our 1 MiB request
  // only fits once it reads.
  auto child = start("head -c 1048576 /dev/zero; wc -c");
  std::string request(1 << 20, 'x');
  auto result = platform::exchange(std::move(child.input()), std::move(child.output()), request, 2 << 20, in(20s));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->timed_out);
  EXPECT_FALSE(result->request_incomplete);
  // 1048576 zero bytes, followed by the 8 bytes of "1048576\n" that wc printed.
  EXPECT_EQ(result->reply.size(), (1u << 20) + 8);
  EXPECT_EQ(result->reply.substr(1 << 20), "1048576\n");
  EXPECT_TRUE(child.wait()->success());
}

TEST(Exchange, TheReplyIsCappedAndTheRestDrainedAndAHelperThatReadsNothingIsNoticed) {
  auto chatty = start("cat >/dev/null; head -c 300000 /dev/zero");
  // Only 1000 of the 300000 reply bytes are kept, and overflow reports the cut.
  auto capped = platform::exchange(std::move(chatty.input()), std::move(chatty.output()), "{}", 1000, in(20s));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->reply.size(), 1000u);
  EXPECT_TRUE(capped->overflow);
  EXPECT_TRUE(chatty.wait()->success());  // drained, so it could finish

  ::signal(SIGPIPE, SIG_IGN);
  // exec 0<&- closes the child's input before it has read anything.
  auto deaf = start("exec 0<&-; echo early");
  auto result = platform::exchange(std::move(deaf.input()), std::move(deaf.output()), std::string(1 << 20, 'x'),
                                   1000, in(20s));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->request_incomplete);
  EXPECT_EQ(result->reply, "early\n");
}

TEST(Exchange, ASilentHelperTimesOut) {
  auto silent = start("exec sleep 30");
  auto result = platform::exchange(std::move(silent.input()), std::move(silent.output()), "x", 10, in(100ms));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
}

TEST(LineReader, LinesComeWholeAndOverlongOnesAreSkipped) {
  // The "\r" of the first line is kept and only the "\n" is stripped. The 5000 "y"s pass the
  // 100-byte limit and come back as one too_long with no text. "last" has no newline but is still
  // a line at end of file.
  auto child = start("printf 'one\\r\\n'; head -c 5000 /dev/zero | tr '\\0' y; printf '\\ntwo\\nlast'");
  child.input().reset();
  platform::LineReader reader(child.output().get(), 100);
  using Kind = platform::LineReader::Kind;
  std::vector<std::pair<Kind, std::string>> seen;
  for (;;) {
    auto next = reader.next(in(20s));
    ASSERT_TRUE(next);
    if (next->kind == Kind::end || next->kind == Kind::timed_out) {
      EXPECT_EQ(next->kind, Kind::end);
      break;
    }
    seen.emplace_back(next->kind, next->text);
  }
  std::vector<std::pair<Kind, std::string>> expected{
      {Kind::line, "one\r"}, {Kind::too_long, ""}, {Kind::line, "two"}, {Kind::line, "last"}};
  EXPECT_EQ(seen, expected);
}

TEST(LineReader, AWriterThatKeepsSilentMeetsTheDeadline) {
  // The input pipe stays open and sleep keeps the output open, so no end of file arrives.
  auto child = start("echo first; exec sleep 30");
  platform::LineReader reader(child.output().get(), 100);
  auto first = reader.next(in(20s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "first");
  // No second line ever comes, so this read must stop at the 100 ms deadline.
  auto second = reader.next(in(100ms));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, platform::LineReader::Kind::timed_out);
}

}  // namespace
