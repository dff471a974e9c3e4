// Driver for fuzz targets built without libFuzzer instrumentation (g++): replays the corpus files
// given on the command line, then mutates them at random (byte flips, deletions, duplications,
// JSON and script-literal tokens spliced in) for the given number of seconds, calling the
// target on each input under the sanitizers. Usage: <target> [-seconds=N] [-seed=N] corpus-file-or-dir...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  unsigned seed = std::random_device{}();
  std::vector<std::string> corpus;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::stol(a.substr(9));
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = static_cast<unsigned>(std::stoul(a.substr(6)));
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) corpus.push_back(read_file(e.path()));
    } else {
      corpus.push_back(read_file(a));
    }
  }
  if (corpus.empty()) corpus.push_back("{}");
  for (const auto& c : corpus) run(c);

  // Tokens spliced in: JSON's, and the literal forms of the script language (radix
  // prefixes, the integer limits in every radix, exponents beyond the double range).
  static const char* const kTokens[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "null", "true", "-", "0", "1e400", ".", "e",
      "\"kind\"", "\"password\"", "\"usm_v3\"", "\"interval_secs\"", "\"time\"", "\xff", "\n", "[[[[[[[[",
      "0x", "0o", "0b", "_", "-0x8000000000000000", "0xffffffffffffffff", "-0o1000000000000000000000",
      "-0b1000000000000000000000000000000000000000000000000000000000000000", "9223372036854775807",
      "-9223372036854775808", "1e-400", "1.5e+3", "'\\u{1F600}'", "\\x41", "`${", "..=", "||"};
  std::mt19937_64 rng(seed);
  std::printf("seed %u, %ld seconds, %zu corpus inputs\n", seed, seconds, corpus.size());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::string s = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 5) {
        case 0:
          if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 8);
          break;
        case 2: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
        case 3:
          if (!s.empty()) {
            std::size_t from = rng() % s.size();
            s.insert(at, s.substr(from, 1 + rng() % 32));
          }
          break;
        default:
          if (at < s.size()) s.resize(at);
          break;
      }
    }
    if (s.size() > 65536) s.resize(65536);
    run(s);
    if (runs++ % 64 == 0 && corpus.size() < 4096) corpus.push_back(s);
  }
  std::printf("%llu runs, no failure\n", static_cast<unsigned long long>(runs));
  return 0;
}
