#include "console/status_line.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/live_progress.h"
#include "console/message.h"
#include "console/progress_renderer.h"
#include "support/capture.h"
#include "support/descriptor_reads.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::readToEnd;
using testing_support::wipe;

// The text of a line for sector 5 at its first byte, before the trailing text.
const std::string kSector5 = "\r  7.81% Sector  5/63 addr=0x002800 ";

class StatusLine : public testing::Test {
 protected:
  void SetUp() override { resetStatusLineLength(); }
  // No newline from the exit hook at the end of the test program.
  void TearDown() override { resetStatusLineLength(); }

  // What one step writes to standard output.
  static std::string drawn(const std::function<void()>& step) {
    CapturedOutput output;
    step();
    EXPECT_EQ(output.err(), "");
    return output.out();
  }
};

TEST_F(StatusLine, SettersDrawTheExactLine) {
  struct Step {
    const char* what;
    std::function<void()> step;
    std::string line;
  };
  const std::vector<Step> steps = {
      {"sector 5 erasing", [] { setSector(5, "Erasing"); }, kSector5 + "Erasing "},
      {"detail keeps stage", [] { setDetail("(Waiting for FMS)"); },
       kSector5 + "Erasing (Waiting for FMS)"},
      {"stage empties detail", [] { setStage("Restarting chip"); },
       kSector5 + "Restarting chip " + std::string(9, ' ') /* over the longer line */},
      {"last sector", [] { setSector(63, "Writing"); },
       "\r 98.44% Sector 63/63 addr=0x01F800 Writing " + std::string(8, ' ')},
      {"address within the sector", [] { setAddressDetail(0x1FC00, "SRAM"); },
       "\r 99.22% Sector 63/63 addr=0x01FC00 Writing SRAM"},
      {"end of flash", [] { setAddressDetail(131072, "SRAM"); },
       "\r100.00% Sector 63/63 addr=0x020000 Writing SRAM"},
      {"address only, text not composed again", [] { setAddress(0x1100); },
       "\r  3.32% Sector 63/63 addr=0x001100 Writing SRAM"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(drawn(step.step), step.line) << step.what;
  }
}

TEST_F(StatusLine, ShorterLineIsPaddedOverTheLongerOne) {
  EXPECT_EQ(statusLineLength(), 0u);
  EXPECT_EQ(drawn([] { setSector(5, "Erasing"); }), kSector5 + "Erasing ");
  EXPECT_EQ(statusLineLength(), 44u);

  EXPECT_EQ(drawn([] { printStatus("Fail"); }), kSector5 + "Fail    ");
  EXPECT_EQ(statusLineLength(), 40u);

  // The stored stage comes back, unpadded since it is the longer line.
  EXPECT_EQ(drawn([] { redrawStatus(); }), kSector5 + "Erasing ");
  EXPECT_EQ(statusLineLength(), 44u);
}

TEST_F(StatusLine, LineThatDoesNotFitIsNotDrawn) {
  drawn([] { setSector(5, "Erasing"); });
  const std::string fits(1023 - kSector5.size(), 'f');
  EXPECT_EQ(drawn([&] { printStatus(fits.c_str()); }), kSector5 + fits);
  EXPECT_EQ(statusLineLength(), 1023u);

  const std::string tooLong(1024 - kSector5.size(), 't');
  EXPECT_EQ(drawn([&] { printStatus(tooLong.c_str()); }), "");
  EXPECT_EQ(statusLineLength(), 1023u);
}

TEST_F(StatusLine, StageAndDetailAreCutTo511Characters) {
  drawn([] { setSector(5, "Erasing"); });
  const std::string longStage(600, 's');
  EXPECT_EQ(drawn([&] { setStage(longStage); }), kSector5 + std::string(511, 's'));
  resetStatusLineLength();

  const std::string longDetail(600, 'd');
  EXPECT_EQ(drawn([&] {
              setStage("A");
              resetStatusLineLength();
              setDetail(longDetail);
            }),
            kSector5 + "A " + kSector5 + "A " + std::string(509, 'd'));
}

TEST_F(StatusLine, FinishWritesANewlineOnlyWhileALineShows) {
  EXPECT_EQ(drawn([] { finishStatusLine(); }), "");
  drawn([] { setSector(5, "Erasing"); });
  EXPECT_EQ(drawn([] { finishStatusLine(); }), "\n");
}

// Plain and None: every setter and draw of a run, and what each style writes.
struct StyleRow {
  const char* what;
  std::function<void()> steps;
  std::string plain;
  std::string none = "";
};

TEST_F(StatusLine, PlainLogsWholeLinesAndNoneWritesNothing) {
  const std::vector<StyleRow> rows = {
      {"a sector: stage changes logged, detail changes not",
       [] {
         setSector(5, "Erasing");
         setDetail("(Waiting for FMS)");
         setSector(5, "Writing");
         setAddressDetail(0x2A00, "SRAM");
         setDetail("Flash");
         setAddress(0x2B00);
       },
       "  7.81% Sector  5/63 addr=0x002800 Erasing\n"
       "  7.81% Sector  5/63 addr=0x002800 Writing\n"},
      {"countdown: its first text only",
       [] {
         setSector(63, "Writing");
         printStatus("Retrying in: 2.0s");
         printStatusUpdate("Retrying in: 1.9s");
         printStatusUpdate("Retrying in: 1.8s");
         setStage("Restarting chip");
       },
       " 98.44% Sector 63/63 addr=0x01F800 Writing\n"
       " 98.44% Sector 63/63 addr=0x01F800 Retrying in: 2.0s\n"
       " 98.44% Sector 63/63 addr=0x01F800 Restarting chip\n"},
      {"a repeated line is logged once; a message comes without wipes",
       [] {
         setSector(1, "Erasing");
         printStatus("Cancelled");
         printStatus("Cancelled");
         printMessage("Response: <>\n", 1);
         printStatus("Cancelled");
       },
       "  1.56% Sector  1/63 addr=0x000800 Erasing\n"
       "  1.56% Sector  1/63 addr=0x000800 Cancelled\n"
       "Response: <>\n",
       "Response: <>\n"},
  };
  for (const StyleRow& row : rows) {
    useProgressRenderer(kPlainProgress);
    drawn([] { printStatus("(before the row)"); });
    EXPECT_EQ(drawn(row.steps), row.plain) << row.what;
    EXPECT_EQ(statusLineLength(), 0u) << row.what;
    EXPECT_EQ(drawn([] { finishStatusLine(); }), "") << row.what;

    useProgressRenderer(kSilentProgress);
    EXPECT_EQ(drawn(row.steps), row.none) << row.what;
  }
  useProgressRenderer(kLiveProgress);
}

// How a run ended shows in every style: on the status line, or with no
// progress, as one line on standard error.
TEST_F(StatusLine, OutcomeShowsInEveryStyle) {
  struct Row {
    ProgressStyle style;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {ProgressStyle::Live, kSector5 + "Erasing " + kSector5 + "Failed  ", ""},
      {ProgressStyle::Plain,
       "  7.81% Sector  5/63 addr=0x002800 Erasing\n  7.81% Sector  5/63 addr=0x002800 Failed\n",
       ""},
      {ProgressStyle::None, "", "Failed\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.style));
    resetStatusLineLength();
    useProgressRenderer(progressRenderer(row.style));
    CapturedOutput output;
    setSector(5, "Erasing");
    printOutcome("Failed");
    output.finish();
    EXPECT_EQ(output.out(), row.out);
    EXPECT_EQ(output.err(), row.err);
  }
  useProgressRenderer(kLiveProgress);
  resetStatusLineLength();
}

// Runs `body` in a child whose standard output is a pipe, lets the child end
// through exit() so that the exit hook runs, and returns what it wrote.
std::string outputOfExitingChild(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    freopen("/dev/null", "w", stderr);
    close(fds[0]);
    close(fds[1]);
    resetStatusLineLength();
    body();
    exit(0);
  }
  close(fds[1]);
  const std::string text = readToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST_F(StatusLine, ExitHookEndsAVisibleLine) {
  struct Row {
    const char* what;
    std::function<void()> body;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"nothing drawn", [] {}, ""},
      {"line showing", [] { setSector(5, "Erasing"); }, kSector5 + "Erasing \n"},
      {"line wiped by a message",
       [] {
         setSector(5, "Erasing");
         printMessage("m\n", 2);
       },
       kSector5 + "Erasing " + wipe(44)},
      {"line drawn after a message",
       [] {
         printMessage("m\n", 2);
         setSector(5, "Erasing");
       },
       wipe(80) + kSector5 + "Erasing \n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outputOfExitingChild(row.body), row.out) << row.what;
  }
}

}  // namespace

namespace stall {

// Failures of the child below, one bit each.
constexpr int kSecondDrawWaited = 1;
constexpr int kSkippedDrawWritten = 2;
constexpr int kResumedLineWrong = 4;
constexpr int kFirstDrawDidNotWait = 8;
constexpr int kOneSecondMs = 1000;

int64_t msSince(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// In a child (the stall is remembered for the whole process): standard output
// is a pipe that stops draining after a long line was shown.
int runStalledConsole() {
  int fds[2];
  if (pipe(fds) != 0)
    return 64;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  dup2(fds[1], 1);
  resetStatusLineLength();
  setSector(5, "Erasing (Waiting for FMS)");
  const std::string longLine = readToEnd(fds[0]);

  // Fill the pipe to the brim, then give the descriptor back its blocking
  // writes, as a real standard output has them.
  fcntl(1, F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'f');
  while (write(1, filler.data(), filler.size()) > 0) {
  }
  while (write(1, "f", 1) > 0) {
  }
  fcntl(1, F_SETFL, 0);

  int failures = 0;
  auto start = std::chrono::steady_clock::now();
  printStatus("A");  // waits out the console limit once
  if (msSince(start) < kOneSecondMs)
    failures |= kFirstDrawDidNotWait;
  start = std::chrono::steady_clock::now();
  printStatus("B");  // skipped at once
  if (msSince(start) >= kOneSecondMs)
    failures |= kSecondDrawWaited;
  if (readToEnd(fds[0]).find_first_not_of('f') != std::string::npos)
    failures |= kSkippedDrawWritten;

  // Drained: the next draw goes out, padded over the long line that may still
  // show, since neither short one reached the screen.
  printStatus("C");
  const std::string resumed = readToEnd(fds[0]);
  if (resumed != kSector5 + "C" + std::string(longLine.size() - kSector5.size() - 1, ' '))
    failures |= kResumedLineWrong;
  resetStatusLineLength();
  return failures;
}

}  // namespace stall

TEST(StalledConsole, CostsOneWaitAndTheLineResumesOverWhatMayShow) {
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child == 0)
    _exit(stall::runStalledConsole());
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const int failures = WEXITSTATUS(status);
  EXPECT_EQ(failures & stall::kFirstDrawDidNotWait, 0) << "the full pipe did not stall the draw";
  EXPECT_EQ(failures & stall::kSecondDrawWaited, 0) << "a second wait on the stalled console";
  EXPECT_EQ(failures & stall::kSkippedDrawWritten, 0) << "a draw went into the full pipe";
  EXPECT_EQ(failures & stall::kResumedLineWrong, 0) << "the resumed line is not padded over";
  EXPECT_LT(failures, 16) << "setup failed in the child";
}
