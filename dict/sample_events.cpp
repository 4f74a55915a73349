// Writes sample subscriber-form events, one file each, for the zstd
// dictionary trainer: brinewick-dict-samples <dir> <count> [seed]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "synthetic/synthetic.h"
#include "server/event/event.h"

// Each event is decoded from the generator's form and encoded again, so the samples have the
// subscriber form. Returns 2 on bad usage and 1 at the first failure, leaving the files already
// written.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <count> [seed]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Text that is not a number gives 0, which writes nothing and still exits with 0.
  const long count = std::atol(argv[2]);
  brinewick::synth::Generator gen(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 7);
  std::int64_t t = 1734000000000000;
  for (long i = 0; i < count; ++i) {
    t += 731;
    auto decoded = brinewick::decode_event(gen.next(t));
    if (!decoded) {
      std::fprintf(stderr, "generator produced an undecodable event: %s\n", decoded.error().message().c_str());
      return 1;
    }
    const std::string json = brinewick::encode_event(*decoded);
    const std::string path = dir + "/" + std::to_string(i) + ".json";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Closing is checked too, since buffered bytes may be written only then.
    if (!f || std::fwrite(json.data(), 1, json.size(), f) != json.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
