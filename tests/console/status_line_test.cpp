#include "console/status_line.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  // A fresh one for each test: live, nothing drawn.
  Console console;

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
      {"sector 5 erasing", [this] { setSector(console, 5, "Erasing"); }, kSector5 + "Erasing "},
      {"detail keeps stage", [this] { setDetail(console, "(Waiting for FMS)"); },
       kSector5 + "Erasing (Waiting for FMS)"},
      {"stage empties detail", [this] { setStage(console, "Restarting chip"); },
       kSector5 + "Restarting chip " + std::string(9, ' ') /* over the longer line */},
      {"last sector", [this] { setSector(console, 63, "Writing"); },
       "\r 98.44% Sector 63/63 addr=0x01F800 Writing " + std::string(8, ' ')},
      {"address within the sector", [this] { setAddressDetail(console, 0x1FC00, "SRAM"); },
       "\r 99.22% Sector 63/63 addr=0x01FC00 Writing SRAM"},
      {"end of flash", [this] { setAddressDetail(console, 131072, "SRAM"); },
       "\r100.00% Sector 63/63 addr=0x020000 Writing SRAM"},
      {"address only, text not composed again", [this] { setAddress(console, 0x1100); },
       "\r  3.32% Sector 63/63 addr=0x001100 Writing SRAM"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(drawn(step.step), step.line) << step.what;
  }
}

TEST_F(StatusLine, ShorterLineIsPaddedOverTheLongerOne) {
  EXPECT_EQ(console.drawn.length, 0u);
  EXPECT_EQ(drawn([this] { setSector(console, 5, "Erasing"); }), kSector5 + "Erasing ");
  EXPECT_EQ(console.drawn.length, 44u);

  EXPECT_EQ(drawn([this] { printStatus(console, "Fail"); }), kSector5 + "Fail    ");
  EXPECT_EQ(console.drawn.length, 40u);

  // The stored stage comes back, unpadded since it is the longer line.
  EXPECT_EQ(drawn([this] { redrawStatus(console); }), kSector5 + "Erasing ");
  EXPECT_EQ(console.drawn.length, 44u);
}

TEST_F(StatusLine, LineThatDoesNotFitIsNotDrawn) {
  drawn([this] { setSector(console, 5, "Erasing"); });
  const std::string fits(1023 - kSector5.size(), 'f');
  EXPECT_EQ(drawn([&] { printStatus(console, fits.c_str()); }), kSector5 + fits);
  EXPECT_EQ(console.drawn.length, 1023u);

  const std::string tooLong(1024 - kSector5.size(), 't');
  EXPECT_EQ(drawn([&] { printStatus(console, tooLong.c_str()); }), "");
  EXPECT_EQ(console.drawn.length, 1023u);
}

TEST_F(StatusLine, StageAndDetailAreCutTo511Characters) {
  drawn([this] { setSector(console, 5, "Erasing"); });
  const std::string longStage(600, 's');
  EXPECT_EQ(drawn([&] { setStage(console, longStage); }), kSector5 + std::string(511, 's'));
  console.drawn.length = 0;

  const std::string longDetail(600, 'd');
  EXPECT_EQ(drawn([&] {
              setStage(console, "A");
              console.drawn.length = 0;
              setDetail(console, longDetail);
            }),
            kSector5 + "A " + kSector5 + "A " + std::string(509, 'd'));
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
       [this] {
         setSector(console, 5, "Erasing");
         setDetail(console, "(Waiting for FMS)");
         setSector(console, 5, "Writing");
         setAddressDetail(console, 0x2A00, "SRAM");
         setDetail(console, "Flash");
         setAddress(console, 0x2B00);
       },
       "  7.81% Sector  5/63 addr=0x002800 Erasing\n"
       "  7.81% Sector  5/63 addr=0x002800 Writing\n"},
      {"countdown: its first text only",
       [this] {
         setSector(console, 63, "Writing");
         printStatus(console, "Retrying in: 2.0s");
         printStatusUpdate(console, "Retrying in: 1.9s");
         printStatusUpdate(console, "Retrying in: 1.8s");
         setStage(console, "Restarting chip");
       },
       " 98.44% Sector 63/63 addr=0x01F800 Writing\n"
       " 98.44% Sector 63/63 addr=0x01F800 Retrying in: 2.0s\n"
       " 98.44% Sector 63/63 addr=0x01F800 Restarting chip\n"},
      {"a repeated line is logged once; a message comes without wipes",
       [this] {
         setSector(console, 1, "Erasing");
         printStatus(console, "Cancelled");
         printStatus(console, "Cancelled");
         printMessage(console, "Response: <>\n", 1);
         printStatus(console, "Cancelled");
       },
       "  1.56% Sector  1/63 addr=0x000800 Erasing\n"
       "  1.56% Sector  1/63 addr=0x000800 Cancelled\n"
       "Response: <>\n",
       "Response: <>\n"},
  };
  for (const StyleRow& row : rows) {
    console = consoleFor(ProgressStyle::Plain);
    drawn([this] { printStatus(console, "(before the row)"); });
    EXPECT_EQ(drawn(row.steps), row.plain) << row.what;
    EXPECT_EQ(console.drawn.length, 0u) << row.what;
    EXPECT_EQ(drawn([this] { finishStatusLine(console); }), "") << row.what;

    console = consoleFor(ProgressStyle::None);
    EXPECT_EQ(drawn(row.steps), row.none) << row.what;
  }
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
    console = consoleFor(row.style);
    CapturedOutput output;
    setSector(console, 5, "Erasing");
    printOutcome(console, "Failed");
    output.finish();
    EXPECT_EQ(output.out(), row.out);
    EXPECT_EQ(output.err(), row.err);
  }
}

// At the run's end, a line that still shows gets its newline, and only such
// a line.
TEST_F(StatusLine, FinishEndsOnlyAVisibleLine) {
  struct Row {
    const char* what;
    std::function<void()> body;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"nothing drawn", [] {}, ""},
      {"line showing", [this] { setSector(console, 5, "Erasing"); }, kSector5 + "Erasing \n"},
      {"line wiped by a message",
       [this] {
         setSector(console, 5, "Erasing");
         printMessage(console, "m\n", 2);
       },
       kSector5 + "Erasing " + wipe(44)},
      {"line drawn after a message",
       [this] {
         printMessage(console, "m\n", 2);
         setSector(console, 5, "Erasing");
       },
       wipe(80) + kSector5 + "Erasing \n"},
  };
  for (const Row& row : rows) {
    console = Console{};
    CapturedOutput output;
    row.body();
    finishStatusLine(console);
    output.finish();
    EXPECT_EQ(output.out(), row.out) << row.what;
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
  Console console;
  setSector(console, 5, "Erasing (Waiting for FMS)");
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
  printStatus(console, "A");  // waits out the console limit once
  if (msSince(start) < kOneSecondMs)
    failures |= kFirstDrawDidNotWait;
  start = std::chrono::steady_clock::now();
  printStatus(console, "B");  // skipped at once
  if (msSince(start) >= kOneSecondMs)
    failures |= kSecondDrawWaited;
  if (readToEnd(fds[0]).find_first_not_of('f') != std::string::npos)
    failures |= kSkippedDrawWritten;

  // Drained: the next draw goes out, padded over the long line that may still
  // show, since neither short one reached the screen.
  printStatus(console, "C");
  const std::string resumed = readToEnd(fds[0]);
  if (resumed != kSector5 + "C" + std::string(longLine.size() - kSector5.size() - 1, ' '))
    failures |= kResumedLineWrong;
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
