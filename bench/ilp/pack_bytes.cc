// Prints where the bytes of a data root's packs go (pack_bytes.h), per row of the table:
//
//   pack_bytes <data root or table directory> <rows>
#include <cstdlib>

#include "pack_bytes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: pack_bytes <data root> <rows>\n");
    return 2;
  }
  const vorn::ilpbench::packBytes b = vorn::ilpbench::MeasurePackBytes(argv[1]);
  fmt::print("{} packs, {} stand-alone segments, {} bytes under {}\n", b.packs, b.segFiles, b.total, argv[1]);
  vorn::ilpbench::PrintPackBytes(b, std::atoll(argv[2]), "  ");
  return b.err.empty() ? 0 : 1;
}
