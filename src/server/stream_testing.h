// Test streams: input handed out in chunks of a fixed size (so codecs meet every split of
// their frames), and every write kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/stream.h"

namespace vorn::server {

class ChunkStream final : public Stream {
 public:
  ChunkStream(std::string input, size_t chunk) : in_(std::move(input)), chunk_(chunk) {}
  Result<size_t> ReadSome(char* p, size_t n) override {
    size_t k = std::min({n, chunk_, in_.size() - pos_});
    in_.copy(p, k, pos_);
    pos_ += k;
    reads++;
    return k;
  }
  Error WriteAll(std::string_view b) override {
    writes.emplace_back(b);
    return failWrites ? Error::New("test: write failed") : Error();
  }
  size_t consumed() const { return pos_; }

  std::vector<std::string> writes;
  int reads = 0;
  bool failWrites = false;

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace vorn::server
