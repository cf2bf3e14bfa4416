// Every byte of a small pack changed in turn (three patterns each): opening and reading it
// all gives ErrCorrupt or exactly the original content, never a crash or another answer.
#include <gtest/gtest.h>

#include "fmt/format.h"
#include "segment/segment.h"
#include "testing/store/store.h"

namespace vorn::segment {
namespace {

using namespace vorn::testing;

// Everything a reader can tell about a pack, as text.
Result<std::string> dumpPack(const std::string& path) {
  // Errors from opening or reading are passed on unchanged, so the caller can test them for
  // ErrCorrupt.
  ASSIGN_OR_RETURN(std::unique_ptr<PackReader> p, OpenPack(path));
  std::string out = fmt::format("table {} version {}\n", p->table(), p->version());
  // A missing entity list and an empty one give different text, so a change from one to the other
  // is noticed.
  const std::vector<std::string>* ents = p->Entities();
  if (ents == nullptr) {
    out += "no entities\n";
  } else {
    for (const std::string& e : *ents) out += "entity " + e + "\n";
  }
  DecodedBlock blk;
  for (uint32_t ch : p->Channels()) {
    ASSIGN_OR_RETURN(std::unique_ptr<Reader> r, p->Channel(ch));
    // A listed channel without a reader becomes an error here instead of a null dereference below.
    if (r == nullptr) return Error::New("listed channel missing");
    out += fmt::format("channel {} meta {} {} {} blocks {} rows {}\n", ch, r->Meta().Table,
                       r->Meta().Channel, int(r->Meta().Kind), r->NumBlocks(), r->NumRows());
    for (size_t b = 0; b < r->NumBlocks(); b++) {
      BlockSpan sp = r->Span(b);
      auto vr = r->BlockValRange(b);
      // Whether a range exists is printed beside its ends, since an absent range prints as 0 and
      // 0, like a real range of zeros. Of the Bloom filter just the size goes into the text.
      out += fmt::format("block {} {} {} {} {} range {} {} {} bloom {}\n", b, sp.FirstEntity,
                         sp.LastEntity, sp.MinTS, sp.MaxTS, vr.has_value(), vr ? vr->Lo : 0,
                         vr ? vr->Hi : 0, r->BlockBloom(b).size());
      RETURN_IF_ERROR(r->Block(b, blk));
      for (size_t i = 0; i < blk.size(); i++) {
        Value v = blk.ValueAt(i);
        // All value fields are printed whatever the kind, so a stray change in a field the kind
        // does not use shows as well.
        out += fmt::format("{} {} {} {} {}\n", blk.Entities[i], blk.TS[i], v.F64, v.I64, v.Str);
      }
    }
    for (const Posting& post : p->Postings(ch)) out += fmt::format("post {} {}\n", post.Hash, post.Block);
  }
  return out;
}

TEST(PackCorruption, EveryChangedByteIsCaughtOrHarmless) {
  TempDir dir;
  std::string path = dir.File("pack.seg");
  {
    // The inner scope ends the writer's life before the file is read back.
    auto w = NewPackWriter(path, 12);
    ASSERT_OK(w);
    struct Ch {
      uint32_t id;
      Kind kind;
      bool indexed;
    };
    // Three kinds put different value encodings into the file, and the indexed text channel adds
    // postings.
    for (Ch c : {Ch{1, record::KindF64, false}, Ch{2, record::KindI64, false},
                 Ch{3, record::KindString, true}}) {
      // Four rows to a block keep the file small while the channels still span several blocks.
      auto cw = (*w)->Channel(c.id, c.kind, 4, c.indexed);
      ASSERT_OK(cw);
      for (const Row& r : MakeRows(c.kind, 2, 6, c.id)) {
        (*w)->NoteEntity(r.Entity);
        ASSERT_OK((*cw)->Append(r));
      }
      ASSERT_OK((*w)->EndChannel());
    }
    ASSERT_OK((*w)->Close());
  }
  // The dump of the intact file is the one answer a changed file may give if it opens and reads
  // without error.
  auto want = dumpPack(path);
  ASSERT_OK(want);
  std::string good = ReadBytes(path);
  // Three variants of a file are written and read for each byte, so this bound keeps the test
  // below 12,288 of them.
  ASSERT_LT(good.size(), 4096u);

  int corrupt = 0, harmless = 0;
  for (size_t pos = 0; pos < good.size(); pos++) {
    // The masks flip all bits, the lowest and the highest. For 'V' (0x56) they give 0xa9, 0x57 and
    // 0xd6. None is zero, so the byte does change.
    for (uint8_t mask : {0xff, 0x01, 0x80}) {
      std::string bad = good;
      bad[pos] = char(uint8_t(bad[pos]) ^ mask);
      // A new file each time (kept until the end), so no file identity repeats.
      std::string p = dir.File(fmt::format("bad-{}-{}", pos, mask));
      WriteBytes(p, bad);
      auto got = dumpPack(p);
      if (got.has_value()) {
        // Success is accepted only with identical text; a changed byte that alters any printed
        // value fails here.
        EXPECT_EQ(*got, *want) << "byte " << pos << " mask " << int(mask);
        harmless++;
      } else {
        // Another kind of error is a failure too, because callers tell damage apart by ErrCorrupt.
        EXPECT_TRUE(got.error().Is(ErrCorrupt))
            << "byte " << pos << " mask " << int(mask) << ": " << got.error().message();
        corrupt++;
      }
    }
  }
  // Guards against a run in which no change was detected at all.
  EXPECT_GT(corrupt, 0);
  std::printf("%zu bytes: %d variants corrupt, %d read unchanged\n", good.size(), corrupt, harmless);
}

}  // namespace
}  // namespace vorn::segment
