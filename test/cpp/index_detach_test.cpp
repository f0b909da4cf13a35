#include "archive/index_detach.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/archive_index.h"
#include "archive_builder.h"

namespace ckpt {
namespace {

namespace ta = test_archive;

std::string as_string(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

ta::Built sample() {
  return ta::build({ta::deflated_entry("meta.json", "{\"a\":1}"), ta::deflated_entry("model.dat", "content content"),
                    ta::stored_entry("thumb.png", "png bytes"), ta::stored_entry("empty", "")});
}

// After detaching, the file bytes are overwritten: every view the index still
// uses must show the original bytes, and only the main payload may still
// point into the file.
TEST(DetachIndex, KeepsHeadersAndPayloadsApartFromTheFile) {
  for (const DetachPayloads mode : {DetachPayloads::keep, DetachPayloads::drop}) {
    const ta::Built built = sample();
    Bytes file(built.bytes.begin(), built.bytes.end());
    ArchiveIndex index;
    ASSERT_TRUE(index_archive(view_of(file), index));
    ArchiveIndex before = index;
    std::string expected;  // every view's bytes, before
    for (const auto& [name, e] : before.entries) {
      const bool kept = mode == DetachPayloads::keep || name == "model.dat";
      expected += as_string(e.local_header) + as_string(e.central_header) + (kept ? as_string(e.payload) : "") + "|";
    }
    Bytes storage;
    ASSERT_TRUE(detach_index(index, view_of(file), mode, storage));
    const ByteView main_payload = index.entries["model.dat"].payload;
    EXPECT_EQ(main_payload.data, before.entries["model.dat"].payload.data);
    const std::string main_bytes = as_string(main_payload);
    forget_main_payload(index);
    EXPECT_TRUE(index.entries["model.dat"].payload.empty());
    std::fill(file.begin(), file.end(), 0xEE);

    EXPECT_EQ(as_string(index.preamble), built.bytes.substr(0, ta::kPreamble));
    std::string got;
    for (const auto& [name, e] : index.entries) {
      std::string payload = as_string(e.payload);
      if (name == "model.dat") payload = main_bytes;
      if (mode == DetachPayloads::drop && name != "model.dat") {
        EXPECT_TRUE(e.payload.empty()) << name;
      }
      got += as_string(e.local_header) + as_string(e.central_header) + payload + "|";
      EXPECT_EQ(e.crc32, before.entries[name].crc32);
    }
    // The file is 0xEE throughout: these bytes come from the copies, except
    // the main payload, read before the fill.
    EXPECT_EQ(got, expected);
  }
}

// Central headers of a forged archive may all point at one large stored
// entry: copying each would multiply it. The index is then left as it was.
TEST(DetachIndex, SharedStoredDataIsNotMultiplied) {
  std::vector<ta::Entry> entries{ta::deflated_entry("model.dat", "x"), ta::stored_entry("big", std::string(4096, 'b'))};
  for (int i = 0; i < 3; ++i) {
    ta::Entry alias = ta::stored_entry("alias" + std::to_string(i), std::string(4096, 'b'));
    alias.write_local = false;
    alias.local_header_offset = 0;  // filled in below once the offset is known
    entries.push_back(alias);
  }
  ta::Built first = ta::build(entries);
  for (std::size_t i = 2; i < entries.size(); ++i) {
    entries[i].local_header_offset = static_cast<std::uint32_t>(first.local_at[1] - ta::kPreamble);
  }
  const ta::Built built = ta::build(entries);
  const Bytes file(built.bytes.begin(), built.bytes.end());
  ArchiveIndex index;
  ASSERT_TRUE(index_archive(view_of(file), index));
  ASSERT_EQ(index.entries["alias2"].payload.size, 4096u);
  Bytes storage;
  EXPECT_FALSE(detach_index(index, view_of(file), DetachPayloads::keep, storage));
  EXPECT_EQ(index.entries["alias2"].payload.data, file.data() + built.local_at[1] + 30 + 3);
  EXPECT_TRUE(storage.empty());
  // Without the payloads the headers alone fit.
  EXPECT_TRUE(detach_index(index, view_of(file), DetachPayloads::drop, storage));
}

}  // namespace
}  // namespace ckpt
