// Whole-buffer Zstandard compression and decompression through contexts kept per thread and
// process-wide pools of idle ones (a context serves one call at a time; each call uses no
// worker threads).
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "enc/enc.h"
#include "enc/zstd_internal.h"

namespace vorn::enc {

namespace {

constexpr int kLevel = 3;
constexpr int kWindowLog = 23;    // 8 MiB; shrunk by the library for smaller inputs
constexpr size_t kKeepIdle = 16;  // idle contexts kept for reuse per pool
// Output room past a declared frame size: the library places a block's literals inside the
// output when a block's worth of room plus the literals plus two copy margins is left.
constexpr size_t kLiteralRoomPad = 64 + 1;
// Block-sized frames only: smaller ones keep their literals in the context's own buffer, and
// a whole-image frame would keep the room for the image's lifetime.
constexpr size_t kLiteralRoomMin = 4096;
constexpr size_t kLiteralRoomMax = size_t(1) << 20;

ZSTD_CCtx* newCCtx() {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) {
    std::fputs("enc: zstd: cannot allocate a compression context\n", stderr);
    std::abort();
  }
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, kWindowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 0);
  return c;
}

ZSTD_DCtx* newDCtx() {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) {
    std::fputs("enc: zstd: cannot allocate a decompression context\n", stderr);
    std::abort();
  }
  return d;
}

template <class Ctx, Ctx* (*Create)(), size_t (*Free)(Ctx*)>
class Pool {
 public:
  Ctx* Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Ctx* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return Create();
  }
  void Put(Ctx* c) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKeepIdle) {
        idle_.push_back(c);
        return;
      }
    }
    Free(c);
  }

 private:
  std::mutex mu_;
  std::vector<Ctx*> idle_;
};

using CPool = Pool<ZSTD_CCtx, newCCtx, ZSTD_freeCCtx>;
using DPool = Pool<ZSTD_DCtx, newDCtx, ZSTD_freeDCtx>;

// Never destroyed: callers may still compress while static objects are torn down.
CPool& cpool() {
  static CPool* p = new CPool;
  return *p;
}
DPool& dpool() {
  static DPool* p = new DPool;
  return *p;
}

// Each thread keeps the contexts it last used: a context stays warm in the caches of the core
// that uses it, and a call takes no lock. A thread that ends gives its contexts back to the
// pools. The cached pointers and the flag are trivially destructible, so they stay usable
// while the thread's other thread_local objects are destroyed; after the reaper has run, calls
// lease a context for their own duration instead.
thread_local ZSTD_CCtx* tlCCtx = nullptr;
thread_local ZSTD_DCtx* tlDCtx = nullptr;
thread_local bool tlReaped = false;

struct reaper {
  ~reaper() {
    tlReaped = true;
    if (tlCCtx != nullptr) cpool().Put(std::exchange(tlCCtx, nullptr));
    if (tlDCtx != nullptr) dpool().Put(std::exchange(tlDCtx, nullptr));
  }
};
thread_local reaper tlReaper;

template <class P, class Ctx>
class Lease {
 public:
  Lease(P& pool, Ctx*& cached) : pool_(pool) {
    if (cached != nullptr) {
      ctx_ = cached;
      return;
    }
    ctx_ = pool.Get();
    if (!tlReaped) {
      (void)&tlReaper;  // registers the reaper of this thread
      cached = ctx_;
      return;
    }
    owned_ = true;
  }
  ~Lease() {
    if (owned_) pool_.Put(ctx_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Ctx* get() const { return ctx_; }

 private:
  P& pool_;
  Ctx* ctx_ = nullptr;
  bool owned_ = false;  // leased for this call only
};

Error zstdError(size_t code) {
  std::string name = ZSTD_getErrorName(code);
  return Error::Wrap(Error::New(name), "enc: zstd: " + name);
}

Error zstdError(std::string text) { return Error::Wrap(Error::New(text), "enc: zstd: " + text); }

}  // namespace

void ZstdCompress(std::string_view src, std::string& dst) {
  Lease<CPool, ZSTD_CCtx> cctx(cpool(), tlCCtx);
  const size_t base = dst.size();
  const size_t bound = ZSTD_compressBound(src.size());
  size_t code = 0;
  dst.resize_and_overwrite(base + bound, [&](char* p, size_t) {
    code = ZSTD_compress2(cctx.get(), p + base, bound, src.data(), src.size());
    return ZSTD_isError(code) ? base : base + code;
  });
  if (ZSTD_isError(code)) {
    // Only an allocation failure inside the library gets here (the bound always fits).
    std::fprintf(stderr, "enc: zstd: compress: %s\n", ZSTD_getErrorName(code));
    std::abort();
  }
}

Error ZstdDecompress(std::string_view frame, size_t expected_len, std::string& dst) {
  dst.clear();
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return zstdError("not a valid frame header");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != expected_len)
    return zstdError(fmt::format("frame holds {} bytes, want {}", declared, expected_len));
  // A block-sized frame that declares its size gets room past it, so that the library keeps
  // each block's literals inside the output buffer. Measured on segment blocks: the
  // decompression itself takes the same time, a whole block read (decoders included) 3-4%
  // less. The frame still has to decode to exactly expected_len bytes; the room is scratch
  // the result never includes. A frame without a size gets exactly expected_len.
  size_t room = expected_len;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && expected_len >= kLiteralRoomMin &&
      expected_len <= kLiteralRoomMax)
    room += ZSTD_BLOCKSIZE_MAX + kLiteralRoomPad + std::min<size_t>(expected_len, ZSTD_BLOCKSIZE_MAX);
  Lease<DPool, ZSTD_DCtx> dctx(dpool(), tlDCtx);
  size_t code = 0;
  dst.resize_and_overwrite(room, [&](char* p, size_t n) {
    code = ZSTD_decompressDCtx(dctx.get(), p, n, frame.data(), frame.size());
    return ZSTD_isError(code) ? 0 : std::min(code, expected_len);
  });
  if (ZSTD_isError(code)) {
    dst.clear();
    return zstdError(code);
  }
  if (code != expected_len) {
    dst.clear();
    return zstdError(fmt::format("decompressed {} bytes, want {}", code, expected_len));
  }
  return Error();
}

Error ZstdDecompressBounded(std::string_view frame, size_t cap, std::string& dst) {
  dst.clear();
  size_t frameLen = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frameLen)) return zstdError(frameLen);
  frame = frame.substr(0, frameLen);
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return zstdError("not a valid frame header");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > cap)
      return zstdError(fmt::format("frame holds {} bytes, more than the limit {}", declared, cap));
    return ZstdDecompress(frame, size_t(declared), dst);
  }

  // No declared size: one-shot decompression into a buffer that doubles up to the cap (a
  // streaming decoder would allocate the window the frame asks for, whatever its content).
  Lease<DPool, ZSTD_DCtx> dctx(dpool(), tlDCtx);
  size_t room = std::min(cap, std::max<size_t>(4 * frame.size(), 4096));
  for (;;) {
    size_t code = 0;
    dst.resize_and_overwrite(room, [&](char* p, size_t n) {
      code = ZSTD_decompressDCtx(dctx.get(), p, n, frame.data(), frame.size());
      return ZSTD_isError(code) ? 0 : code;
    });
    if (!ZSTD_isError(code)) return Error();
    dst.clear();
    if (ZSTD_getErrorCode(code) != ZSTD_error_dstSize_tooSmall) return zstdError(code);
    if (room >= cap)
      return zstdError(fmt::format("frame holds more than the limit {} bytes", cap));
    room = cap / 2 < room ? cap : room * 2;
  }
}

}  // namespace vorn::enc
