// Writes the load of bench/bulk/run.sh: an OpenStreetMap extract of n tagged dense nodes
// (zlib blocks of 8000, as extracts ship) and, for the PostgreSQL peer, the same rows as CSV:
// the node id, the position as the import writes it ("lat,lon" to 7 places), amenity, name.
//   make_extract <n> <out.pbf> <out.csv>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/pbf/pbf.h"

namespace pbf = vorn::testing::pbf;

namespace {

bool writeFile(const char* path, const std::string& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_extract <nodes> <out.pbf> <out.csv>\n");
    return 2;
  }
  const int64_t n = std::strtoll(argv[1], nullptr, 10);
  if (n <= 0 || !writeFile(argv[2], pbf::DenseFile(n, 8000, 1, true))) {
    std::fprintf(stderr, "make_extract: cannot write %s\n", argv[2]);
    return 1;
  }
  FILE* csv = std::fopen(argv[3], "wb");
  if (csv == nullptr) return 1;
  // DenseFile tags every node with amenity=bench and name=n<id % 1000>; coordinates are in
  // units of 100 nanodegrees.
  for (int64_t id = 1; id <= n; id++) {
    fmt::print(csv, "{},\"{:.7f},{:.7f}\",bench,n{}\n", id, double(pbf::DenseLat(id)) * 1e-7,
               double(pbf::DenseLon(id)) * 1e-7, id % 1000);
  }
  return std::fclose(csv) == 0 ? 0 : 1;
}
