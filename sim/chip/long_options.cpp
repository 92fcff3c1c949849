#include "sim/chip/long_options.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace sim {
namespace {

// '+': stop at the first word that is no option, whatever POSIXLY_CORRECT
// says. ':': a missing value is told apart from a value given to an option
// that takes none. No short options.
constexpr char kShortOptions[] = "+:";

bool isOptionWord(std::string_view word) {
  return word.size() > 2 && word.starts_with("--");
}

bool inTable(std::span<const option> table, std::string_view name) {
  return std::any_of(table.begin(), table.end(),
                     [name](const option& o) { return name == o.name; });
}

}  // namespace

bool scanLongOptions(std::span<const std::string> args, std::span<const option> table,
                     const OptionTaker& take, size_t& rest, std::string& error) {
  std::vector<std::string> words = {"program"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  std::vector<option> longOptions(table.begin(), table.end());
  longOptions.push_back({nullptr, 0, nullptr, 0});

  // getopt_long keeps its place in globals: start a fresh scan, and let it
  // print nothing of its own.
  optind = 0;
  opterr = 0;
  for (;;) {
    // optind is 0 until the first call, which starts at word 1.
    const int next = std::max(optind, 1);
    if (next >= argc || !isOptionWord(argv[next])) {
      rest = static_cast<size_t>(next - 1);
      return true;
    }
    // Checked here, as getopt_long would take a unique prefix for the name.
    const std::string_view word = argv[next];
    const std::string name(word.substr(2, word.find('=') - 2));
    if (!inTable(table, name)) {
      error = "unknown option --" + name;
      return false;
    }
    int index = -1;
    const int code = getopt_long(argc, argv.data(), kShortOptions, longOptions.data(), &index);
    if (code == ':') {
      error = "--" + name + " needs a value";
      return false;
    }
    if (code == '?' || index < 0) {
      error = "--" + name + " takes no value";
      return false;
    }
    if (!take(longOptions[static_cast<size_t>(index)], optarg, error))
      return false;
  }
}

}  // namespace sim
