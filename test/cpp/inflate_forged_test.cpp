// The parallel decoder on forged streams (forged_streams.h): sound streams
// whose stored content is full of false block starts, each as costly as it
// can be made, under regions that claim from the true size to the ratio
// ceiling. The verdict and the bytes must stay zlib's, and the symbols
// decoded (guesses, decodes again and all) a few times what the stream
// holds, whatever the region claims. And a failure at any step of any
// chunk declines the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "deflate/decode/inflate_parallel.h"
#include "forged_streams.h"
#include "common/bytes.h"
#include "common/threads.h"

namespace ckpt {
namespace {

using deflate_detail::Settings;
using deflate_detail::Trace;
using deflate_detail::Verdict;

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

bool same_bytes(const std::uint8_t* got, const std::string& want) {
  return want.empty() || std::memcmp(got, want.data(), want.size()) == 0;
}

// Regions from the true size to the ratio ceiling (1032 times the input).
std::vector<std::size_t> claimed_sizes(const forged_streams::Forged& f) {
  const std::size_t ceiling = f.stream.size() * 1032;
  std::vector<std::size_t> sizes;
  for (const std::size_t times : {1, 2, 10, 100, 1000}) sizes.push_back(std::min(f.content.size() * times, ceiling));
  sizes.push_back(ceiling);
  return sizes;
}

TEST(InflateForged, VerdictAndBytesStayZlibsAndTheWorkStaysBoundedByTheInput) {
  const unsigned machine = std::max(2u, hardware_threads());
  std::vector<forged_streams::Forged> table = forged_streams::forged_table(600 * 1024);
  // A sound stream of realistic content must still finish under any claim.
  const std::string model = inflate_streams::model_content(1500 * 1024, 8);
  table.push_back({"model content", inflate_streams::raw_deflate(model, {1, Z_DEFAULT_STRATEGY, 0}), model});
  std::size_t largest = 0;
  for (const forged_streams::Forged& f : table) largest = std::max(largest, f.stream.size());
  Bytes region(largest * 1032);  // never written past the content
  for (const forged_streams::Forged& f : table) {
    std::string ref;
    ASSERT_TRUE(inflate_streams::zlib_inflate_raw(f.stream, ref)) << f.name;
    ASSERT_TRUE(ref == f.content) << f.name;
    for (const std::size_t claimed : claimed_sizes(f)) {
      for (const unsigned threads : {2u, machine}) {
        SCOPED_TRACE(f.name + ", region " + std::to_string(claimed) + ", threads " + std::to_string(threads));
        Trace trace;
        Settings settings{threads, 0, 0};
        settings.trace = &trace;
        std::size_t produced = 0;
        const Verdict v = deflate_detail::inflate_raw(bytes_of(f.stream), f.stream.size(), region.data(),
                                                        claimed, settings, &produced);
        EXPECT_EQ(v, Verdict::done);
        EXPECT_EQ(produced, f.content.size());
        EXPECT_TRUE(same_bytes(region.data(), f.content));
        // A few times the input and output together, and a stretch in
        // hand for each thread.
        const std::uint64_t bound = 4 * (f.stream.size() + f.content.size()) + 65536 * threads;
        EXPECT_LE(trace.symbols.load(), bound);
      }
      SCOPED_TRACE(f.name + ", stated size " + std::to_string(claimed) + ", routed");
      Bytes out;
      ASSERT_TRUE(inflate_bytes(bytes_of(f.stream), f.stream.size(), out, static_cast<std::uint32_t>(claimed)));
      EXPECT_TRUE(out.size() == f.content.size() && same_bytes(out.data(), f.content));
      std::size_t produced = 0;
      EXPECT_EQ(inflate_into(bytes_of(f.stream), f.stream.size(), region.data(), claimed, &produced),
                InflateResult::ok);
      EXPECT_EQ(produced, f.content.size());
      EXPECT_TRUE(same_bytes(region.data(), f.content));
    }
  }
}

// The failure to inject: at this chunk and step, once.
std::atomic<std::size_t> g_fail_chunk{0};
std::atomic<int> g_fail_step{0};
std::atomic<int> g_failures{0};

void fail_at(std::size_t chunk, Trace::Step step) {
  if (chunk != g_fail_chunk.load() || static_cast<int>(step) != g_fail_step.load()) return;
  if (g_failures.fetch_add(1) == 0) throw std::bad_alloc();
}

TEST(InflateForged, AFailureAtAnyStepOfAnyChunkDeclinesTheCall) {
  // Sound streams with many chunks: realistic content, and one whose
  // guesses run into false starts.
  const std::string model = inflate_streams::model_content(900 * 1024, 5);
  std::vector<forged_streams::Forged> streams = {
      {"model content", inflate_streams::raw_deflate(model, {1, Z_DEFAULT_STRATEGY, 0}), model}};
  for (const forged_streams::Forged& f : forged_streams::forged_table(300 * 1024)) {
    if (f.name == "coded, then false dynamic starts") streams.push_back(f);
  }
  ASSERT_EQ(streams.size(), 2u);
  const Trace::Step steps[] = {Trace::Step::taken, Trace::Step::guessing, Trace::Step::published,
                               Trace::Step::finishing};
  constexpr std::size_t kChunk = 30000;
  for (const forged_streams::Forged& s : streams) {
    const std::size_t chunks = (s.stream.size() + kChunk - 1) / kChunk;
    std::vector<std::uint8_t> out(s.content.size() * 3);
    for (const Trace::Step step : steps) {
      for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, chunks / 2, chunks - 1}) {
        SCOPED_TRACE(s.name + ": step " + std::to_string(static_cast<int>(step)) + " of chunk " +
                     std::to_string(chunk) + " of " + std::to_string(chunks));
        g_fail_chunk = chunk;
        g_fail_step = static_cast<int>(step);
        g_failures = 0;
        Trace trace;
        trace.at = fail_at;
        Settings settings{4, kChunk, 0};
        settings.trace = &trace;
        std::size_t produced = 12345;
        const Verdict v = deflate_detail::inflate_raw(bytes_of(s.stream), s.stream.size(), out.data(),
                                                        out.size(), settings, &produced);
        // Every chunk before the final block (of at most 64 KiB) takes its
        // working set and finishes; the later ones may find the stream
        // ended. Whether a chunk guesses depends on the timing (chunk 0
        // never does), whether it publishes a link of its own on where the
        // final block lies.
        const bool before_final = (chunk + 1) * kChunk + 65540 < s.stream.size();
        if (before_final && (step == Trace::Step::taken || step == Trace::Step::finishing)) {
          EXPECT_GT(g_failures.load(), 0);
        }
        if (g_failures.load() > 0) {
          EXPECT_EQ(v, Verdict::declined);
          EXPECT_EQ(produced, 0u);
        } else {
          EXPECT_EQ(v, Verdict::done);
          EXPECT_TRUE(produced == s.content.size() && same_bytes(out.data(), s.content));
        }
      }
    }
  }
}

}  // namespace
}  // namespace ckpt
