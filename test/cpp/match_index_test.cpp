// The base index's table and the anchors found with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <cstring>
#include <vector>

#include "common/thread_team.h"
#include "common/work_control.h"
#include "match/anchors.h"
#include "match/base_index.h"
#include "match/segment_parse.h"
#include "noise_bytes.h"

namespace ckpt {
namespace {

// Records of `size` bytes alike but for their last four, which count them:
// most keys occur in every record, so most slots are fought over.
Bytes records(std::size_t count, std::size_t size) {
  Bytes out(count * size);
  const Bytes pattern = noise(size, 99);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out.data() + i * size, pattern.data(), size - 4);
    const std::uint32_t n = static_cast<std::uint32_t>(i);
    std::memcpy(out.data() + i * size + size - 4, &n, 4);
  }
  return out;
}

// What every slot must hold, the plain way: the highest (or lowest)
// sampled position hashing to it, plus one; 0 for none.
std::vector<std::uint32_t> expected_table(const Bytes& base, unsigned bits, bool lowest) {
  std::vector<std::uint32_t> table(std::size_t{1} << bits, 0);
  for (std::size_t p = 0; p + kIndexKey <= base.size(); p += kIndexStep) {
    std::uint32_t& s = table[key_hash(base.data() + p, bits)];
    const std::uint32_t v = static_cast<std::uint32_t>(p + 1);
    if (!lowest || s == 0) s = v;
  }
  return table;
}

unsigned bits_of(const BaseIndex& index) {
  unsigned bits = 0;
  while ((std::size_t{4} << bits) < index.table_bytes()) ++bits;
  return bits;
}

struct IndexCase {
  const char* name;
  Bytes base;
};

// Sizes around one key, within one chunk of positions and one range of
// slots, and over many of both, filled over several rounds.
std::vector<IndexCase> index_cases() {
  std::vector<IndexCase> cases;
  cases.push_back({"one key", noise(8, 1)});
  cases.push_back({"one key and a byte", noise(9, 2)});
  cases.push_back({"small noise", noise(100003, 3)});
  cases.push_back({"records over chunks", records(40000, 24)});
  Bytes mixed = noise(3 << 20, 4);
  const Bytes rec = records(30000, 40);
  std::memcpy(mixed.data() + 500000, rec.data(), rec.size());
  mixed.resize(mixed.size() - 5);
  cases.push_back({"noise and records over ranges and rounds", mixed});
  return cases;
}

TEST(MatchIndex, TableHoldsTheHighestOrLowestPositionOnAnyThreadCount) {
  for (const IndexCase& c : index_cases()) {
    for (bool lowest : {false, true}) {
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(std::string(c.name) + (lowest ? " lowest" : " highest") + " threads " + std::to_string(threads));
        Team team(threads);
        BaseIndex index;
        ASSERT_TRUE(index.build(view_of(c.base), team, lowest));
        const unsigned bits = bits_of(index);
        const unsigned full = BaseIndex::table_bits(c.base.size());
        ASSERT_EQ(bits, lowest && full != 0 ? std::max(12u, full - 2) : full);
        const std::vector<std::uint32_t> want = expected_table(c.base, bits, lowest);
        std::size_t wrong = 0;
        for (std::size_t s = 0; s < want.size(); ++s) {
          wrong += index.candidate_in(s) != static_cast<std::int64_t>(want[s]) - 1;
        }
        EXPECT_EQ(wrong, 0u);
        // The one-step lookup agrees, at sampled positions and between them.
        for (std::size_t p : {std::size_t{0}, (c.base.size() - kIndexKey) / 2, c.base.size() - kIndexKey}) {
          const std::int64_t found = index.candidate(c.base.data() + p);
          EXPECT_EQ(found, static_cast<std::int64_t>(want[key_hash(c.base.data() + p, bits)]) - 1);
          EXPECT_EQ(found, index.candidate_in(index.slot_of(c.base.data() + p)));
        }
      }
    }
  }
}

TEST(MatchIndex, NoTableForLessThanOneKeyOrWhenStopped) {
  Team team(3);
  BaseIndex index;
  const Bytes tiny = noise(7, 5);
  ASSERT_TRUE(index.build(view_of(tiny), team));
  EXPECT_EQ(index.table_bytes(), 0u);
  EXPECT_EQ(index.candidate(tiny.data()), -1);
  EXPECT_EQ(index.candidate_in(index.slot_of(tiny.data())), -1);

  const Bytes base = noise(3 << 20, 6);
  WorkControl control;
  control.stop = true;
  WorkScope scope(&control);
  EXPECT_FALSE(index.build(view_of(base), team));
  EXPECT_EQ(index.table_bytes(), 0u);
  EXPECT_EQ(index.candidate(base.data()), -1);
}

// A base of records and a target that is most of it again, shifted by a
// stretch of noise in front: records alike but for a count, so the index's
// slots mostly hold the last record's positions, and only the probes'
// lookups of the counts give the true distance.
struct AnchorFixture {
  Bytes base = records(50000, 32);
  Bytes target;
  std::size_t shift = 1003;
  BaseIndex index;
  ParseInput in;

  AnchorFixture() {
    target = noise(shift, 7);
    target.insert(target.end(), base.begin(), base.end() - 100000);
    in.base = view_of(base);
    in.target = view_of(target);
    in.window = std::uint64_t{1} << 31;
  }
  bool index_base(unsigned threads) {
    Team team(threads);
    if (!index.build(in.base, team)) return false;
    in.index = &index;
    return true;
  }
};

TEST(MatchAnchors, FollowTheTrueDistanceThroughRepeatingRecordsOnAnyThreadCount) {
  AnchorFixture f;
  ASSERT_TRUE(f.index_base(4));
  const std::uint32_t truth = static_cast<std::uint32_t>(f.base.size() + f.shift);
  std::vector<Anchor> first;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    Team team(threads);
    std::vector<Anchor> out;
    ASSERT_TRUE(find_anchors(f.in, team, out));
    ASSERT_EQ(out.size(), (f.target.size() + kAnchorStep - 1) / kAnchorStep);
    // Probe 0 lies in the noise: the base aligned with the start and with
    // the end stay in force.
    EXPECT_EQ(out[0].dist[0], f.base.size());
    EXPECT_EQ(out[0].dist[1], f.target.size());
    for (std::size_t k = 1; k < out.size(); ++k) {
      ASSERT_EQ(out[k].dist[0], truth) << "probe " << k;
      ASSERT_EQ(out[k].dist[1], f.base.size()) << "probe " << k;
    }
    if (first.empty()) {
      first = out;
    } else {
      EXPECT_EQ(std::memcmp(first.data(), out.data(), out.size() * sizeof(Anchor)), 0);
    }
  }
}

TEST(MatchAnchors, EdgesOfTheInput) {
  Team team(2);
  std::vector<Anchor> out;
  {
    // No index: the aligned distances only, in either order.
    AnchorFixture f;
    ASSERT_TRUE(find_anchors(f.in, team, out));
    ASSERT_FALSE(out.empty());
    for (const Anchor& a : out) {
      EXPECT_EQ(std::min(a.dist[0], a.dist[1]), f.target.size());
      EXPECT_EQ(std::max(a.dist[0], a.dist[1]), f.base.size());
    }
  }
  {
    // An empty target has no probes; one shorter than a key has one.
    AnchorFixture f;
    ASSERT_TRUE(f.index_base(2));
    f.target.clear();
    f.in.target = view_of(f.target);
    ASSERT_TRUE(find_anchors(f.in, team, out));
    EXPECT_TRUE(out.empty());
    f.target.assign(f.base.begin(), f.base.begin() + 5);
    f.in.target = view_of(f.target);
    ASSERT_TRUE(find_anchors(f.in, team, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dist[0], f.base.size());
  }
  {
    // The target's last probe is a few bytes before its end.
    AnchorFixture f;
    ASSERT_TRUE(f.index_base(2));
    f.target.resize(kAnchorStep * 20 + 9);
    f.in.target = view_of(f.target);
    ASSERT_TRUE(find_anchors(f.in, team, out));
    ASSERT_EQ(out.size(), 21u);
    EXPECT_EQ(out.back().dist[0], f.base.size() + f.shift);
  }
  {
    AnchorFixture f;
    ASSERT_TRUE(f.index_base(2));
    WorkControl control;
    control.stop = true;
    WorkScope scope(&control);
    EXPECT_FALSE(find_anchors(f.in, team, out));
  }
}

}  // namespace
}  // namespace ckpt
