// A bounded mutation driver for fuzz targets written against the libFuzzer entry point
// (LLVMFuzzerTestOneInput). Our compiler is g++, which has no libFuzzer, so this driver replays the
// seed corpus and then feeds mutated seeds for a fixed time or number of runs. Built with the
// sanitizers, any memory error or undefined behaviour aborts the run and fails the test.
//
//   <target> [-runs=N] [-max_total_time=SECONDS] [-seed=N] [-dict=FILE] CORPUS_DIR_OR_FILE...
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

using Bytes = std::vector<std::uint8_t>;

// Fragments that tend to reach the interesting branches of JSON readers.
const char* const kBuiltinTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\"type\"",
    "null",
    "true",
    "false",
    "0",
    "-1",
    "255",
    "256",
    "65536",
    "4294967296",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775809",
    "7.0",
    "1e999",
    "\\u0000",
    "\\ud800",
    "\xff",
    "\n",
    "[[[[[[[[[[[[[[[[",
    "{\"a\":{\"a\":{\"a\":",
};

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void load(const std::filesystem::path& p, std::vector<Bytes>& out) {
  if (std::filesystem::is_directory(p)) {
    for (const auto& entry : std::filesystem::directory_iterator(p)) {
      if (entry.is_regular_file()) out.push_back(read_all(entry.path()));
    }
  } else if (std::filesystem::is_regular_file(p)) {
    out.push_back(read_all(p));
  }
}

std::vector<Bytes> load_dictionary(const std::string& path) {
  std::vector<Bytes> tokens;
  for (const char* t : kBuiltinTokens) tokens.emplace_back(t, t + std::strlen(t));
  if (path.empty()) return tokens;
  std::ifstream in(path);
  std::string line;
  // One token per line, written as a JSON-free raw line; blank lines and "#" comments are skipped.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    tokens.emplace_back(line.begin(), line.end());
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<Bytes> dictionary) : rng_(seed), dictionary_(std::move(dictionary)) {}

  Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus) {
    Bytes b = base;
    int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) step(b, corpus);
    return b;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void step(Bytes& b, const std::vector<Bytes>& corpus) {
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // replace a byte
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(pick(256));
        break;
      case 2:  // delete a range
        if (!b.empty()) {
          std::size_t at = pick(b.size());
          std::size_t len = 1 + pick(std::min<std::size_t>(16, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      case 3:  // insert a dictionary token
      case 4: {
        const Bytes& t = dictionary_[pick(dictionary_.size())];
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), t.begin(), t.end());
        break;
      }
      case 5:  // duplicate a chunk
        if (!b.empty()) {
          std::size_t at = pick(b.size());
          std::size_t len = 1 + pick(std::min<std::size_t>(64, b.size() - at));
          Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
      default: {  // splice with another input
        const Bytes& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        std::size_t cut = pick(b.size() + 1);
        std::size_t from = pick(other.size());
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
    }
    // Keep inputs small enough that each run is quick.
    if (b.size() > 64 * 1024) b.resize(64 * 1024);
  }

  std::mt19937_64 rng_;
  std::vector<Bytes> dictionary_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 0;
  double max_seconds = 10;
  std::uint64_t seed = 1;
  std::string dict;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0)
      runs = std::stoull(a.substr(6));
    else if (a.rfind("-max_total_time=", 0) == 0)
      max_seconds = std::stod(a.substr(16));
    else if (a.rfind("-seed=", 0) == 0)
      seed = std::stoull(a.substr(6));
    else if (a.rfind("-dict=", 0) == 0)
      dict = a.substr(6);
    else
      load(a, corpus);
  }
  if (corpus.empty()) corpus.emplace_back();

  for (const Bytes& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());

  Mutator mutator(seed, load_dictionary(dict));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  std::uint64_t done = 0;
  std::mt19937_64 chooser(seed ^ 0x9e3779b97f4a7c15ull);
  while ((runs == 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
    const Bytes& base = corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(chooser)];
    Bytes input = mutator.mutate(base, corpus);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++done;
  }
  std::printf("fuzz: %zu seeds, %llu mutated inputs, no finding\n", corpus.size(),
              static_cast<unsigned long long>(done));
  return 0;
}
