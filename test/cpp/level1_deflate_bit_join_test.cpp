#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deflate/encode/bit_sink.h"

namespace ckpt {
namespace deflate_detail {
namespace {

// One write into a sink: `n` bits of `v`, or with n == 0 the pad to a byte
// boundary that a stored block's header makes.
struct Op {
  std::uint64_t v;
  unsigned n;
};
using Group = std::vector<Op>;

constexpr Op kPad{0, 0};

void apply(const Group& ops, BitSink& s) {
  for (const Op& op : ops) {
    s.reserve(16);
    if (op.n == 0) {
      s.align();
    } else {
      s.send(op.v, op.n);
    }
  }
}

Group random_bits(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  Group g;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned n = 1 + static_cast<unsigned>(rng() % 31);
    g.push_back(Op{rng() & ((std::uint64_t{1} << n) - 1), n});
  }
  return g;
}

Group concat(std::initializer_list<Group> parts) {
  Group g;
  for (const Group& p : parts) g.insert(g.end(), p.begin(), p.end());
  return g;
}

// The same writes, one bit at a time: what the stream must hold.
Bytes reference(const std::vector<Group>& groups, const Op& prefix) {
  std::vector<bool> bits;
  auto put = [&bits](const Op& op) {
    if (op.n == 0) {
      while (bits.size() % 8 != 0) bits.push_back(false);
    }
    for (unsigned i = 0; i < op.n; ++i) bits.push_back(((op.v >> i) & 1) != 0);
  };
  put(prefix);
  for (const Group& g : groups) {
    for (const Op& op : g) put(op);
  }
  Bytes out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
  }
  return out;
}

Bytes contents(Bytes& buf, BitSink& s) {
  const std::size_t n = s.byte_count();
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// Groups of blocks coded each into a buffer of its own and joined after a
// prefix of 0 to 7 bits must give the bits of writing everything into one
// sink, and both the bits written one at a time; a pad inside a group is
// then at another offset than where it was coded.
TEST(Level1DeflateBitJoin, JoinedGroupsEqualOneSinkAtEveryShift) {
  const struct {
    const char* name;
    std::vector<Group> groups;
  } cases[] = {
      {"empty group", {{}}},
      {"fewer bits than a byte", {{Op{0x5, 3}}}},
      {"one whole word", {{Op{0xDEADBEEF, 32}, Op{0x12345678, 32}}}},
      {"many words and a tail", {random_bits(400, 1)}},
      {"pad in the middle, bytes after it", {concat({random_bits(37, 2), {kPad}, random_bits(90, 3)})}},
      {"pad first", {concat({{kPad}, random_bits(50, 4)})}},
      {"pad with 57 to 63 bits held", {{Op{0x7FFFFFFF, 31}, Op{0x2AAAAAA, 26}, kPad, Op{0x3, 2}}}},
      {"two pads", {concat({random_bits(11, 5), {kPad}, random_bits(20, 6), {kPad}, random_bits(7, 7)})}},
      {"groups in a row, each with a pad",
       {concat({random_bits(13, 8), {kPad}, random_bits(9, 9)}), random_bits(3, 10),
        concat({random_bits(5, 11), {kPad}, random_bits(70, 12)})}},
  };
  for (const auto& c : cases) {
    for (unsigned shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(std::string(c.name) + ", shift " + std::to_string(shift));
      const Op prefix{0x2D & ((1u << shift) - 1), shift};

      Bytes direct_buf(64);
      BitSink direct(direct_buf);
      if (shift != 0) direct.send(prefix.v, prefix.n);
      for (const Group& g : c.groups) apply(g, direct);

      Bytes joined_buf(64);
      BitSink joined(joined_buf);
      if (shift != 0) joined.send(prefix.v, prefix.n);
      for (const Group& g : c.groups) {
        Bytes group_buf(64);
        BitSink group(group_buf);
        apply(g, group);
        join_bits(joined, group_buf.data(), group.group());
      }

      const Bytes want = reference(c.groups, prefix);
      EXPECT_TRUE(contents(direct_buf, direct) == want) << "one sink";
      EXPECT_TRUE(contents(joined_buf, joined) == want) << "joined";
    }
  }
}

}  // namespace
}  // namespace deflate_detail
}  // namespace ckpt
