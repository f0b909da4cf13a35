// decode_entry_content: the fingerprint's decode into a buffer its caller
// hands out, asked once when the stated size is right and a second time,
// for the measured size, when it was too small.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/entry_content.h"
#include "inflate_streams.h"

namespace ckpt {
namespace {

// Stands in for the caller of decode_entry_content: a table of entries is decoded through it, and
// the sizes it was asked for are checked along with the result and the content. A refused request
// is still listed in asked but adds nothing to buffers, so after a success the last buffer is the
// one that holds the content.
struct Recorder {
  std::vector<std::size_t> asked;
  std::vector<std::vector<std::uint8_t>> buffers;
  bool refuse = false;
};

// The context is the Recorder given in ContentBuffer. The extra byte keeps data() usable for a
// request of zero bytes. Growing the outer vector moves the inner ones without moving their bytes,
// so pointers handed out earlier stay valid.
std::uint8_t* record(void* context, std::size_t size) {
  auto* r = static_cast<Recorder*>(context);
  r->asked.push_back(size);
  if (r->refuse) return nullptr;
  r->buffers.emplace_back(size + 1);
  return r->buffers.back().data();
}

// The payload is a view into the caller's string, which must outlive the entry.
ArchiveEntry entry(std::uint16_t method, const std::string& payload, std::uint32_t stated) {
  ArchiveEntry e;
  e.method = method;
  e.payload = ByteView{reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
  e.uncompressed_size = stated;
  return e;
}

TEST(EntryContent, DecodesIntoTheCallersBuffer) {
  const std::string content = inflate_streams::model_content(200 * 1024, 2);
  const std::string deflated = inflate_streams::raw_deflate(content);
  const std::uint32_t n = static_cast<std::uint32_t>(content.size());
  struct Case {
    const char* name;
    std::uint16_t method;
    const std::string* payload;
    std::uint32_t stated;
    std::size_t max_size;
    bool refuse;
    ContentResult result;
    std::vector<std::size_t> asked;
  };
  const std::string broken = deflated.substr(0, deflated.size() / 2);
  // With n / 2 stated, the first request is too small and the second asks for n. With a limit of n
  // - 1 that second request is never made, so asked ends at n / 2. A stored entry is asked for by
  // its payload's size, whatever size is stated.
  const Case cases[] = {
      {"stated size right", 8, &deflated, n, SIZE_MAX, false, ContentResult::ok, {n}},
      {"stated size too small", 8, &deflated, n / 2, SIZE_MAX, false, ContentResult::ok, {n / 2, n}},
      {"stated size too large", 8, &deflated, n + 100, SIZE_MAX, false, ContentResult::ok, {n + 100}},
      {"stored", 0, &content, 0, SIZE_MAX, false, ContentResult::ok, {n}},
      {"broken stream", 8, &broken, n, SIZE_MAX, false, ContentResult::failed, {n}},
      {"content past the largest buffer", 8, &deflated, n / 2, n - 1, false, ContentResult::failed, {n / 2}},
      {"stored past the largest buffer", 0, &content, 0, n - 1, false, ContentResult::failed, {}},
      {"no buffer to be had", 8, &deflated, n, SIZE_MAX, true, ContentResult::stopped, {n}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.refuse = c.refuse;
    // Starts nonzero so that the check for 0 after a failure proves the call reset it.
    std::size_t length = 7;
    const ArchiveEntry e = entry(c.method, *c.payload, c.stated);
    EXPECT_EQ(decode_entry_content(e, ContentBuffer{record, &r, c.max_size}, &length), c.result);
    EXPECT_EQ(r.asked, c.asked);
    if (c.result == ContentResult::ok) {
      ASSERT_EQ(length, content.size());
      // The buffer is longer than the content, by one byte or by 101 when the stated size is n +
      // 100, so just the first length bytes are compared.
      EXPECT_EQ(std::string(r.buffers.back().begin(), r.buffers.back().begin() + static_cast<long>(length)), content);
    } else {
      EXPECT_EQ(length, 0u);
    }
  }
}

}  // namespace
}  // namespace ckpt
