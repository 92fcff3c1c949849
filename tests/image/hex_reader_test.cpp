#include "image/hex_reader.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "console/status_line.h"
#include "sim/chip/crc32_mpeg2.h"
#include "support/capture.h"
#include "support/fifo_feeder.h"
#include "support/hex_record.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::FifoFeeder;
using testing_support::PseudoTerminal;
using testing_support::TempDir;
using testing_support::wipe;

// The stage line the reader draws before it looks at the file.
const std::string kStageLine = "\r  0.00% Sector  0/63 addr=0x000000 Reading hex-file ";

struct Message {
  int fd;
  std::string text;
};

struct Printed {
  std::string out;
  std::string err;
};

// The stage line on fd 1, then each message after a wipe of both streams: the
// first wipe as wide as the stage line, later ones 80 blanks.
Printed expectedConsole(const std::vector<Message>& messages) {
  Printed console{kStageLine, ""};
  size_t width = kStageLine.size();
  for (const Message& m : messages) {
    console.out += wipe(width);
    console.err += wipe(width);
    (m.fd == 1 ? console.out : console.err) += m.text;
    width = 80;
  }
  return console;
}

// One record line with a correct checksum and a line feed.
std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  return testing_support::hexRecord(type, address, data) + "\n";
}

const std::string kEndOfFile = ":00000001FF\n";

std::string withoutNewline(std::string line) {
  line.pop_back();
  return line;
}

// The last four bytes 0xFF: a record that ends at the top of the flash
// with padding where the checksum goes.
std::vector<uint8_t> withBlankTail(std::vector<uint8_t> bytes) {
  std::fill(bytes.end() - 4, bytes.end(), 0xFF);
  return bytes;
}

std::vector<uint8_t> countingBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

struct Patch {
  size_t address;
  std::vector<uint8_t> bytes;
};

// All 0xFF with the patches applied in order and, on top, the checksum the
// simulated chip computes (its own CRC, not the reader's).
FirmwareImage expectedImage(const std::vector<Patch>& patches) {
  FirmwareImage image(kFlashSize, 0xFF);
  for (const Patch& p : patches) {
    std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<ptrdiff_t>(p.address));
  }
  sim::storeChecksum(image);
  return image;
}

class HexReaderTest : public ::testing::Test {
 protected:
  struct Result {
    FirmwareImage image;
    Printed printed;
  };

  Result readPath(const std::string& path) {
    // A fresh console for each read: nothing showing before it.
    Console console;
    CapturedOutput capture;
    FirmwareImage image = readHexFile(console, path.c_str());
    capture.finish();
    return {std::move(image), {capture.out(), capture.err()}};
  }
  Result readContent(const std::string& content) { return readPath(dir.write("in.hex", content)); }

  // Reads `path`, which must give no image and this one message.
  void expectRefusedPath(const std::string& path, const std::string& message) {
    SCOPED_TRACE(path);
    const Result result = readPath(path);
    EXPECT_TRUE(result.image.empty());
    expectConsole(result, {{2, message}});
  }

  static void expectConsole(const Result& result, const std::vector<Message>& messages) {
    const Printed expected = expectedConsole(messages);
    EXPECT_EQ(result.printed.out, expected.out);
    EXPECT_EQ(result.printed.err, expected.err);
  }

  TempDir dir;
};

// Data that leaves every byte blank still counts as data: the image is all
// 0xFF but for its checksum.
TEST_F(HexReaderTest, BlankDataGivesTheBlankImageWithItsChecksum) {
  const Result result = readContent(record(0x00, 0x0000, {0xFF}) + kEndOfFile);
  ASSERT_EQ(result.image.size(), kFlashSize);
  for (size_t i = 0; i < kChecksumOffset; ++i)
    ASSERT_EQ(result.image[i], 0xFF) << i;
  EXPECT_EQ(result.image[131068], 0x24);
  EXPECT_EQ(result.image[131069], 0x9E);
  EXPECT_EQ(result.image[131070], 0x46);
  EXPECT_EQ(result.image[131071], 0x79);
  expectConsole(result, {});
}

struct GoodInput {
  const char* name;
  std::string content;
  std::vector<Patch> patches;
  std::vector<Message> notices;
};

TEST_F(HexReaderTest, AcceptedFiles) {
  const std::string& eof = kEndOfFile;
  const std::string start03 = record(0x03, 0, {0x00, 0x00, 0x10, 0x00});
  const std::string start05 = record(0x05, 0, {0x00, 0x00, 0x10, 0x00});
  const std::string type06 = record(0x06, 0x1234, {0x01});
  std::string lowerCase = record(0x00, 0x40, {0xAB, 0xCD});
  for (char& c : lowerCase)
    c = static_cast<char>(tolower(c));
  // The longest line there may be: a record and trailing blanks.
  const std::string dataLine = withoutNewline(record(0x00, 0x90, {0x33}));
  const std::string longest = dataLine + std::string(kMaxLineLength - dataLine.size(), ' ');

  const std::vector<GoodInput> cases = {
      {"CR LF line ends",
       withoutNewline(record(0x00, 0x10, {1, 2, 3, 4})) + "\r\n" + withoutNewline(eof) + "\r\n",
       {{0x10, {1, 2, 3, 4}}},
       {}},
      {"several CRs before the LF",
       withoutNewline(record(0x00, 0x10, {1, 2})) + "\r\r\r\n" + eof,
       {{0x10, {1, 2}}},
       {}},
      {"last line without LF",
       record(0x00, 0x20, {0xAA}) + record(0x00, 0x30, {0xBB}) + withoutNewline(eof),
       {{0x20, {0xAA}}, {0x30, {0xBB}}},
       {}},
      {"blank lines after the end-of-file record",
       record(0x00, 0x20, {0xAA}) + eof + "\n\r\n\n",
       {{0x20, {0xAA}}},
       {}},
      {"lower-case digits", lowerCase + eof, {{0x40, {0xAB, 0xCD}}}, {}},
      {"checksum 00", ":01000000FF00\n" + eof, {{0, {0xFF}}}, {}},
      {"trailing blanks up to the longest line",
       longest + "\n" + withoutNewline(eof) + " \t \r\n",
       {{0x90, {0x33}}},
       {}},
      // Files joined into one: each keeps its end-of-file record.
      {"records after an end-of-file record",
       record(0x00, 0x50, {0x41}) + eof + record(0x00, 0x60, {0x42}) + eof,
       {{0x50, {0x41}}, {0x60, {0x42}}},
       {}},
      {"end-of-file record first", eof + record(0x00, 0x60, {0x42}) + eof, {{0x60, {0x42}}}, {}},
      {"the same value twice",
       record(0x00, 0x70, {1, 2, 3, 4}) + "\n" + record(0x00, 0x72, {3, 4, 5}) + eof,
       {{0x70, {1, 2, 3, 4, 5}}},
       {}},
      // Padding as objcopy --pad-to and srec_cat -fill make it.
      {"record ending at the last byte, blank where the checksum goes",
       record(0x04, 0, {0x00, 0x01}) + record(0x00, 0xFFF0, withBlankTail(countingBytes(16))) + eof,
       {{131056, countingBytes(12)}},
       {}},
      // A file made from a saved image: 7E 7E at 0 give the checksum 90 39 3F DB.
      {"the checksum itself where the checksum goes",
       record(0x00, 0, {0x7E, 0x7E}) + record(0x04, 0, {0x00, 0x01}) +
           record(0x00, 0xFFFC, {0x90, 0x39, 0x3F, 0xDB}) + eof,
       {{0, {0x7E, 0x7E}}},
       {}},
      // cat A.hex B.hex: B has no address record and starts from 0 again.
      {"joined files, the base back to 0 after each end-of-file record",
       record(0x04, 0, {0x00, 0x01}) + record(0x00, 0xF000, {1}) + eof + record(0x00, 0x0010, {2}) +
           eof + record(0x02, 0, {0x10, 0x00}) + record(0x00, 0x0020, {3}) + eof +
           record(0x00, 0x0030, {4}) + eof,
       {{0x1F000, {1}}, {0x10, {2}}, {0x10020, {3}}, {0x30, {4}}},
       {}},
      {"the longest line with a CR LF line end",
       longest + "\r\n" + withoutNewline(eof) + "\r\n",
       {{0x90, {0x33}}},
       {}},
      // Offsets under a segment base wrap within its 64 KB.
      {"record wrapping at the end of its segment",
       record(0x02, 0, {0x0F, 0xFF}) + record(0x00, 0xFFFE, {1, 2, 3, 4}) + eof,
       {{0x1FFEE, {1, 2}}, {0xFFF0, {3, 4}}},
       {}},
      {"empty record at the very end",
       record(0x00, 0, {5}) + record(0x04, 0, {0x00, 0x02}) + record(0x00, 0x0000, {}) + eof,
       {{0, {5}}},
       {}},
      {"linear address persists",
       record(0x04, 0xFFFF, {0x00, 0x01}) + record(0x00, 0, {1}) + record(0x00, 0x10, {2}) + eof,
       {{0x10000, {1}}, {0x10010, {2}}},
       {}},
      {"segment address applied",
       record(0x02, 0, {0x10, 0x00}) + record(0x00, 0x0004, {0xDE, 0xAD}) + eof,
       {{0x10004, {0xDE, 0xAD}}},
       {}},
      {"linear address does not wrap at 64 KB",
       record(0x04, 0, {0x00, 0x00}) + record(0x00, 0xFFFE, {1, 2, 3, 4}) + eof,
       {{0xFFFE, {1, 2, 3, 4}}},
       {}},
      {"linear after segment wins",
       record(0x02, 0, {0x10, 0x00}) + record(0x04, 0, {0x00, 0x01}) + record(0x00, 0x10, {1}) +
           eof,
       {{0x10010, {1}}},
       {}},
      {"segment after linear wins",
       record(0x04, 0, {0x00, 0x01}) + record(0x02, 0, {0x08, 0x00}) + record(0x00, 0x10, {2}) +
           eof,
       {{0x8010, {2}}},
       {}},
      {"start and unknown records ignored with a notice",
       start03 + start05 + type06 + record(0x00, 0, {5}) + eof,
       {{0, {5}}},
       {{1, "Ignoring line with unknown type: '" + withoutNewline(start03) + "'\n"},
        {1, "Ignoring line with unknown type: '" + withoutNewline(start05) + "'\n"},
        {1, "Ignoring line with unknown type: '" + withoutNewline(type06) + "'\n"}}},
  };
  for (const GoodInput& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = readContent(c.content);
    EXPECT_EQ(result.image, expectedImage(c.patches));
    expectConsole(result, c.notices);
  }
}

struct BadInput {
  const char* name;
  std::string content;
  std::vector<Message> messages;
};

TEST_F(HexReaderTest, RejectedFilesPrintTheirMessageAndGiveNoImage) {
  const std::string upper1 = record(0x04, 0, {0x00, 0x01});
  const std::string past = record(0x00, 0xFFF8, countingBytes(16));
  const std::string upper2 = record(0x04, 0, {0x00, 0x02});
  const std::string oneByte = record(0x00, 0x0000, {0x01});
  const std::string emptyPastEnd = record(0x00, 0x0001, {});
  const std::string farAbove = record(0x00, 0xFFFF, {0x01});
  const std::string start05 = record(0x05, 0, {0x00, 0x00, 0x10, 0x00});
  auto line = [](const std::string& withNewline) { return withoutNewline(withNewline); };
  const std::string noData = "No data to flash in " + dir.file("in.hex") + "\n";
  const std::string truncated = "no end-of-file record: the file may be truncated\n";
  const std::string dataLine = line(oneByte);
  const std::string longest = dataLine + std::string(kMaxLineLength - dataLine.size(), ' ');

  const std::vector<BadInput> cases = {
      {"indented line", "  :00000001FF\n", {{2, "line '  :00000001FF' does not start with :\n"}}},
      {"line of blanks", "   \n", {{2, "line '   ' does not start with :\n"}}},
      {"CR LF not part of the message", "bad\r\n", {{2, "line 'bad' does not start with :\n"}}},
      {"colon only", ":\n", {{2, "line too short to parse byte #0 from line ':'\n"}}},
      {"checksum missing",
       ":00000001\n",
       {{2, "line too short to parse byte #4 from line ':00000001'\n"}}},
      {"byte count larger than the data",
       ":03000000AABB\n",
       {{2, "line too short to parse byte #6 from line ':03000000AABB'\n"}}},
      {"non-hex pair",
       ":0100G10042FF\n",
       {{2, "failed to parse byte #2 ('G1' from line ':0100G10042FF')\n"}}},
      {"signed pair",
       ":01000000-1FF\n",
       {{2, "failed to parse byte #4 ('-1' from line ':01000000-1FF')\n"}}},
      {"pair with a leading blank",
       ":01000000 1FF\n",
       {{2, "failed to parse byte #4 (' 1' from line ':01000000 1FF')\n"}}},
      {"linear address with no data",
       ":00000004FC\n",
       {{2, "extended address has wrong data length on line ':00000004FC'\n"}}},
      {"linear address with one byte",
       ":0100000401FA\n",
       {{2, "extended address has wrong data length on line ':0100000401FA'\n"}}},
      {"linear address with three bytes",
       ":03000004000100F8\n",
       {{2, "extended address has wrong data length on line ':03000004000100F8'\n"}}},
      {"segment address with one byte",
       ":0100000210ED\n",
       {{2, "extended address has wrong data length on line ':0100000210ED'\n"}}},
      {"record one byte past the end",
       upper1 + past,
       {{2, "addr=131064 is outside buffer\n"}, {2, line(past) + "\n"}}},
      {"data under upper address 2",
       upper2 + oneByte,
       {{2, "addr=131072 is outside buffer\n"}, {2, line(oneByte) + "\n"}}},
      {"empty record past the end",
       record(0x02, 0, {0x20, 0x00}) + emptyPastEnd,
       {{2, "addr=131073 is outside buffer\n"}, {2, line(emptyPastEnd) + "\n"}}},
      {"record whose end wraps past 32 bits",
       record(0x04, 0, {0xFF, 0xFF}) + farAbove,
       {{2, "addr=4294967295 is outside buffer\n"}, {2, line(farAbove) + "\n"}}},
      {"error after data and a notice",
       oneByte + start05 + "x\n",
       {{1, "Ignoring line with unknown type: '" + line(start05) + "'\n"},
        {2, "line 'x' does not start with :\n"}}},

      // Nothing to flash: a blank image would erase the chip and pass.
      {"empty file", "", {{2, noData}}},
      {"blank lines only", "\n\r\n\r\r\r\n\n", {{2, noData}}},
      {"end-of-file record only", kEndOfFile, {{2, noData}}},
      {"data records without bytes, other records",
       record(0x00, 0x10, {}) + upper1 + start05 + kEndOfFile,
       {{1, "Ignoring line with unknown type: '" + line(start05) + "'\n"}, {2, noData}}},

      // The end-of-file record must come last: anything else may be truncated.
      {"no end-of-file record", oneByte, {{2, truncated}}},
      {"last line cut short",
       oneByte + ":000000",
       {{2, "line too short to parse byte #3 from line ':000000'\n"}}},
      {"data after the end-of-file record", oneByte + kEndOfFile + oneByte, {{2, truncated}}},
      {"start record after the end-of-file record",
       oneByte + kEndOfFile + start05,
       {{1, "Ignoring line with unknown type: '" + line(start05) + "'\n"}, {2, truncated}}},

      // Every record's checksum, named by its line; blank lines count.
      {"wrong checksum",
       ":0100500077FF\n",
       {{2, "checksum mismatch on line 1: the file has 0xFF, computed 0x38\n"}}},
      {"wrong checksum after blank lines and a good record",
       "\n" + oneByte + "\r\n:0100500078FF\n" + kEndOfFile,
       {{2, "checksum mismatch on line 4: the file has 0xFF, computed 0x37\n"}}},
      {"end-of-file record with a wrong checksum",
       oneByte + ":00000001FE\n",
       {{2, "checksum mismatch on line 2: the file has 0xFE, computed 0xFF\n"}}},
      // A count too small takes a data byte for the checksum.
      {"byte count smaller than the data",
       ":0300000001020304F2\n",
       {{2, "checksum mismatch on line 1: the file has 0x04, computed 0xF7\n"}}},
      {"checksum checked before the rules of the record type",
       upper2 + ":010000001100\n",
       {{2, "checksum mismatch on line 2: the file has 0x00, computed 0xEE\n"}}},

      // Refused when the line outgrows the limit, whatever it holds.
      {"line one character too long",
       oneByte + longest + " \n",
       {{2, "line 2 is longer than 1024 characters\n"}}},
      {"CR characters count but for the one of the line end",
       oneByte + longest + "\r\r\n",
       {{2, "line 2 is longer than 1024 characters\n"}}},
      {"long last line without LF",
       std::string(5000, 'x'),
       {{2, "line 1 is longer than 1024 characters\n"}}},

      // Quoted lines: control bytes escaped, long lines cut.
      {"terminal escape in a line",
       "\x1b]0;owned\x07\x1b[2J\n",
       {{2, "line '\\x1b]0;owned\\x07\\x1b[2J' does not start with :\n"}}},
      {"long line cut in the quote",
       std::string(300, 'x') + "\n",
       {{2, "line '" + std::string(200, 'x') + "...' does not start with :\n"}}},
      {"control bytes in the pair and the line",
       ":01\x1b[0000FF\n",
       {{2, "failed to parse byte #1 ('\\x1b[' from line ':01\\x1b[0000FF')\n"}}},
      {"control bytes after the checksum, escaped",
       upper2 + withoutNewline(oneByte) +
           "\x9b"
           "2J\n",
       {{2, "text after the checksum on line 2: '\\x9b2J'\n"}}},

      // Text after the checksum would be lost: a second record, a typo.
      {"two records on one line",
       ":0440000001020304B2:04400400050607089E\n" + kEndOfFile,
       {{2, "text after the checksum on line 1: ':04400400050607089E'\n"}}},
      {"text after the checksum and blanks",
       "\n:0440000001020304B2 \tZZZZ \r\n" + kEndOfFile,
       {{2, "text after the checksum on line 2: 'ZZZZ '\n"}}},
      {"text after the checksum of an ignored record",
       line(start05) + "x\n" + kEndOfFile,
       {{2, "text after the checksum on line 1: 'x'\n"}}},

      // A byte set twice to different values: the file contradicts itself.
      {"overlapping records with different values",
       record(0x00, 0x70, {1, 2, 3, 4}) + "\n" + record(0x00, 0x72, {3, 9}) + kEndOfFile,
       {{2, "byte 0x00073 is set to 0x04 on line 1 and to 0x09 on line 3\n"}}},
      {"a joined file setting the bytes of the first",
       upper1 + oneByte + kEndOfFile + upper1 + record(0x00, 0x0000, {0x02}) + kEndOfFile,
       {{2, "byte 0x10000 is set to 0x01 on line 2 and to 0x02 on line 5\n"}}},

      // The last four bytes hold the image checksum: data there never
      // reaches the chip.
      {"data where the checksum goes",
       upper1 + "\n" + record(0x00, 0xFFF8, {1, 2, 3, 4, 5, 6, 7, 8}) + kEndOfFile,
       {{2,
         "line 3 sets bytes 0x1FFFC to 0x1FFFF, which hold the image checksum: <05 06 07 08> "
         "is neither blank nor the checksum <5d a9 71 b4>\n"}}},
      {"one byte where the checksum goes",
       oneByte + upper1 + record(0x00, 0xFFFF, {0x00}) + kEndOfFile,
       {{2,
         "line 3 sets bytes 0x1FFFC to 0x1FFFF, which hold the image checksum: <ff ff ff 00> "
         "is neither blank nor the checksum <54 00 11 a2>\n"}}},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = readContent(c.content);
    EXPECT_TRUE(result.image.empty());
    expectConsole(result, c.messages);
  }
}

// A caller whose standard output is for other text (a summary) has the
// reader's notes written on standard error.
TEST_F(HexReaderTest, NotesGoToTheDescriptorTheCallerNames) {
  const std::string start05 = record(0x05, 0, {0, 0, 0x10, 0});
  const std::string path = dir.write("notes.hex", start05 + record(0x00, 0, {7}) + kEndOfFile);
  CapturedOutput capture;
  Console console;
  const FirmwareImage image = readHexFile(console, path.c_str(), {}, nullptr, 2);
  capture.finish();
  EXPECT_EQ(image, expectedImage({{0, {7}}}));
  const Printed expected = expectedConsole(
      {{2, "Ignoring line with unknown type: '" + withoutNewline(start05) + "'\n"}});
  EXPECT_EQ(capture.out(), expected.out);
  EXPECT_EQ(capture.err(), expected.err);
}

TEST_F(HexReaderTest, UnopenableFileIsReportedAfterTheStageLine) {
  const std::string path = dir.file("missing.hex");
  expectRefusedPath(path, "Failed to open " + path + ": No such file or directory\n");
}

// A path is outside text too: escapes cannot reach the terminal, and a huge
// one is cut.
TEST_F(HexReaderTest, PathsAreQuotedInMessages) {
  expectRefusedPath(
      dir.file("\x1b]0;x\x07.hex"),
      "Failed to open " + dir.path() + "/\\x1b]0;x\\x07.hex: No such file or directory\n");
  const std::string huge = dir.file(std::string(250, 'p'));
  expectRefusedPath(huge,
                    "Failed to open " + huge.substr(0, 200) + "...: No such file or directory\n");
  expectRefusedPath(dir.write("\x1b[2J.hex", ""),
                    "No data to flash in " + dir.path() + "/\\x1b[2J.hex\n");
}

// The two paths swapped: the chip's tty named as the HEX file is refused
// before anything is read from it, where the reading would wait forever.
TEST_F(HexReaderTest, TerminalIsRefusedAsTheHexFile) {
  const PseudoTerminal tty;
  ASSERT_TRUE(tty.ok());
  expectRefusedPath(tty.slavePath(), tty.slavePath() + " is a terminal, not a HEX file\n");
}

// A directory opens but cannot be read: a read error must not pass for an
// empty file, which would give a blank image.
TEST_F(HexReaderTest, ReadErrorIsNotTakenForTheEndOfTheFile) {
  expectRefusedPath(dir.path(), "Failed to read " + dir.path() + ": Is a directory\n");
}

TEST_F(HexReaderTest, DevicesAreReadLikeFiles) {
  expectRefusedPath("/dev/null", "No data to flash in /dev/null\n");
  // Endless zeros are binary: read no further than an image and one byte.
  expectRefusedPath("/dev/zero",
                    "/dev/zero: neither a HEX file nor a flash image: a binary file of more than "
                    "131072 bytes\n");
}

// A line without end from a pipe: the reader takes no more than one buffer
// of it; everything else written sits in the pipe or was never written.
TEST_F(HexReaderTest, EndlessLineIsRefusedAfterABoundedRead) {
  constexpr size_t kGiveUpBytes = size_t{64} << 20;  // an unbounded reader would get this far
  size_t offered = 0;
  FifoFeeder feeder(dir.file("in.hex"), [&](std::string& block) {
    block.assign(kReadChunkBytes, 'x');
    offered += block.size();
    return offered <= kGiveUpBytes;
  });
  ASSERT_TRUE(feeder.started());
  const Result result = readPath(dir.file("in.hex"));
  const size_t written = feeder.stop();
  EXPECT_TRUE(result.image.empty());
  expectConsole(result, {{2, "line 1 is longer than 1024 characters\n"}});
  ASSERT_GT(feeder.pipeCapacity(), 0u);
  EXPECT_LE(written, kReadChunkBytes + feeder.pipeCapacity());
}

// What the cancel check saw while the reader waited for input.
std::atomic<const FifoFeeder*> watchedFeeder{nullptr};
std::atomic<size_t> streamedBytes{0};
std::atomic<size_t> peakHeapBytes{0};
std::atomic<int> questionsWhileIdle{0};
constexpr size_t kStreamedBytes = size_t{16} << 20;

size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool cancelAfterStream() {
  peakHeapBytes = std::max<size_t>(peakHeapBytes, heapInUse());
  return streamedBytes >= kStreamedBytes;
}

// True at the third question after the feeder fell silent: a reader that
// asks only before each read, and then blocks, never gets there.
bool cancelWhileIdle() {
  constexpr int kQuestionsWhileIdle = 3;
  const FifoFeeder* feeder = watchedFeeder;
  return feeder != nullptr && feeder->idle() && ++questionsWhileIdle >= kQuestionsWhileIdle;
}

// "Cancelled" drawn over the stage line, padded to its length.
const std::string kCancelledLine = "\r  0.00% Sector  0/63 addr=0x000000 Cancelled";
const std::string kCancelledDraw =
    kCancelledLine + std::string(kStageLine.size() - kCancelledLine.size(), ' ');

// An endless stream of good records is read in the same small memory until
// the cancellation, which draws "Cancelled" and prints nothing else.
TEST_F(HexReaderTest, EndlessRecordsAreReadInFixedMemoryUntilCancelled) {
  std::string records;
  for (uint16_t address = 0; address < 0x1000; address += 16)
    records += record(0x00, address, countingBytes(16));
  streamedBytes = 0;
  FifoFeeder feeder(dir.file("in.hex"), [&](std::string& block) {
    block = records;
    streamedBytes += block.size();
    return true;
  });
  ASSERT_TRUE(feeder.started());
  CapturedOutput capture;
  const size_t heapBefore = heapInUse();
  peakHeapBytes = heapBefore;
  Console console;
  const FirmwareImage image = readHexFile(console, dir.file("in.hex").c_str(),
                                          {[](const void*) { return cancelAfterStream(); }});
  capture.finish();
  feeder.stop();
  EXPECT_TRUE(image.empty());
  EXPECT_GE(streamedBytes, kStreamedBytes);
  // The image under construction and the line number that set each of its
  // bytes (four bytes each), the feeder's block, allocator rounding; nothing
  // that grows with the input.
  constexpr size_t kOtherHeapBytes = size_t{1} << 20;
  EXPECT_LE(peakHeapBytes - heapBefore, 5 * kFlashSize + kOtherHeapBytes);
  EXPECT_EQ(capture.out(), kStageLine + kCancelledDraw);
  EXPECT_EQ(capture.err(), "");
}

// The writer stays open and silent: no end of input will come, and only the
// cancel check, asked between waits, ends the reading.
TEST_F(HexReaderTest, CancelEndsAWaitForInputThatNeverComes) {
  bool sent = false;
  FifoFeeder feeder(dir.file("in.hex"), [&](std::string& block) {
    block = record(0x00, 0x10, {1, 2, 3});
    return !std::exchange(sent, true);
  });
  ASSERT_TRUE(feeder.started());
  questionsWhileIdle = 0;
  watchedFeeder = &feeder;
  CapturedOutput capture;
  Console console;
  const FirmwareImage image = readHexFile(console, dir.file("in.hex").c_str(),
                                          {[](const void*) { return cancelWhileIdle(); }});
  capture.finish();
  watchedFeeder = nullptr;
  feeder.stop();
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(capture.out(), kStageLine + kCancelledDraw);
  EXPECT_EQ(capture.err(), "");
}

TEST_F(HexReaderTest, ParseHexByteReadsTheNumberedPair) {
  Console console;
  uint8_t out = 0;
  EXPECT_TRUE(parseHexByte(console, ":00fF3a", 1, out));
  EXPECT_EQ(out, 0xFF);
  EXPECT_TRUE(parseHexByte(console, ":00fF3a", 2, out));
  EXPECT_EQ(out, 0x3A);

  // A huge byte number must not wrap into a position inside the line.
  CapturedOutput capture;
  EXPECT_FALSE(parseHexByte(console, ":0011", 0x80000000u, out));
  EXPECT_EQ(capture.err(), wipe() + "line too short to parse byte #2147483648 from line ':0011'\n");
}

}  // namespace

// Overlapping records count each address once; blank data counts as data;
// a segment record moves the later records. The summary reads the checksum
// as the image stores it.
TEST_F(HexReaderTest, CoverageGivesTheSummaryOfTheAddressesSet) {
  const std::string content = record(0x00, 0x07FE, countingBytes(4)) +    // 0x7FE..0x801
                              record(0x00, 0x0802, {0xFF, 0xFF, 0xFF}) +  // 0x802..0x804
                              record(0x02, 0x0000, {0x10, 0x00}) +        // base 0x10000
                              record(0x00, 0xFFF0, {0x01}) + kEndOfFile;  // 0x1FFF0
  ImageCoverage coverage;
  CapturedOutput capture;
  Console console;
  const FirmwareImage image =
      readHexFile(console, dir.write("in.hex", content).c_str(), {}, &coverage);
  capture.finish();
  ASSERT_EQ(image.size(), kFlashSize);
  ASSERT_EQ(coverage.size(), kFlashSize);
  std::vector<size_t> set;
  for (size_t a = 0; a < coverage.size(); ++a)
    if (coverage[a])
      set.push_back(a);
  EXPECT_EQ(set, (std::vector<size_t>{0x7FE, 0x7FF, 0x800, 0x801, 0x802, 0x803, 0x804, 0x1FFF0}));

  const ImageSummary summary = summarizeImage(image, coverage);
  EXPECT_EQ(summary.dataBytes, 8u);
  EXPECT_EQ(summary.sectorsWithData, 3);
  EXPECT_EQ(summary.lowestAddress, 0x7FEu);
  EXPECT_EQ(summary.highestAddress, 0x1FFF0u);
  const uint32_t stored = uint32_t{image[kChecksumOffset]} << 24 |
                          uint32_t{image[kChecksumOffset + 1]} << 16 |
                          uint32_t{image[kChecksumOffset + 2]} << 8 | image[kChecksumOffset + 3];
  EXPECT_EQ(summary.checksum, stored);
}
