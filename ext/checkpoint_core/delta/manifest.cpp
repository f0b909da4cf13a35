#include "delta/manifest.h"

#include <cstring>

#include "delta/base64.h"

namespace ckpt {
namespace {

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_structural(std::uint8_t c) {
  return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"';
}

// Just past the quote that closes a string whose content starts at
// `content`, or `end`. Carried data makes strings of up to gigabytes, so
// the quotes are found with memchr; a quote is escaped when an odd number
// of backslashes precedes it (a run of backslashes escapes in pairs).
const std::uint8_t* string_end(const std::uint8_t* content, const std::uint8_t* end) {
  const std::uint8_t* q = content;
  while (q < end) {
    const void* found = std::memchr(q, '"', static_cast<std::size_t>(end - q));
    if (found == nullptr) return end;
    const std::uint8_t* quote = static_cast<const std::uint8_t*>(found);
    std::size_t run = 0;
    for (const std::uint8_t* b = quote; b > content && b[-1] == '\\'; --b) ++run;
    if (run % 2 == 0) return quote + 1;
    q = quote + 1;
  }
  return end;
}

}  // namespace

bool manifest_text_within_bounds(ByteView text) {
  if (text.size > kMaxManifestTextSize) return false;
  if (text.empty()) return true;
  const std::uint8_t* p = text.data;
  const std::uint8_t* const end = text.data + text.size;
  std::size_t values = 0;
  std::size_t depth = 0;
  bool in_scalar = false;  // inside a run of number or literal characters
  while (p < end) {
    const std::uint8_t c = *p;
    if (c == '"') {
      in_scalar = false;
      ++values;
      p = string_end(p + 1, end);
    } else if (c == '/' && end - p >= 2 && (p[1] == '*' || p[1] == '/')) {
      // The parser skips comments between tokens; a quote or bracket inside
      // one is no token.
      in_scalar = false;
      if (p[1] == '*') {
        const std::uint8_t* q = p + 2;
        while (q < end && !(q[0] == '*' && end - q >= 2 && q[1] == '/')) ++q;
        p = q < end ? q + 2 : end;
      } else {
        const void* nl = std::memchr(p + 2, '\n', static_cast<std::size_t>(end - (p + 2)));
        p = nl ? static_cast<const std::uint8_t*>(nl) + 1 : end;
      }
    } else if (is_space(c) || is_structural(c)) {
      in_scalar = false;
      if (c == '[' || c == '{') {
        ++values;
        if (++depth > kMaxManifestDepth) return false;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++p;
    } else {
      if (!in_scalar) ++values;
      in_scalar = true;
      ++p;
    }
    if (values > kMaxManifestValues) return false;
  }
  return true;
}

bool manifest_can_describe(const ArchiveIndex& target) {
  if (target.order.size() > kMaxArchiveEntries) return false;
  for (const std::string& name : target.order) {
    if (name.find('\0') != std::string::npos) return false;
  }
  return true;
}

bool manifest_text_may_fit(const ManifestSource& source) {
  // Each term is at most 4/3 of a file of under 2 GiB, so the sum of a few
  // of them cannot wrap; stop as soon as the limit is passed.
  std::uint64_t length = 0;
  for (const std::string& name : *source.order) {
    length += name.size();
    if (length > kMaxManifestTextSize) return false;
  }
  for (const ArchiveEntry* e : source.changed) {
    length += e->name.size() + base64_encoded_length(e->local_header.size) +
              base64_encoded_length(e->central_header.size) + base64_encoded_length(e->payload.size);
    if (length > kMaxManifestTextSize) return false;
  }
  length += base64_encoded_length(source.main.local.size) + base64_encoded_length(source.main.central.size);
  return length <= kMaxManifestTextSize;
}

MainHeaders main_headers_to_carry(const ArchiveIndex& target) {
  const auto main = target.entries.find(kMainEntryName);
  if (main == target.entries.end()) return {};
  const MainHeaders headers{main->second.local_header, main->second.central_header};
  return main_headers_usable(headers) ? headers : MainHeaders{};
}

bool main_header_text_fits(std::size_t length) {
  return length <= base64_encoded_length(kMaxMainHeaderSize);
}

void forget_partial_entries(ArchiveIndex& base) {
  for (auto it = base.entries.begin(); it != base.entries.end();) {
    if (!is_main_entry_name(it->first) && !entry_is_whole(it->second)) {
      it = base.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void collect_changed_entries(const ArchiveIndex& base, const ArchiveIndex& target,
                             std::vector<const ArchiveEntry*>& changed) {
  changed.clear();
  for (const auto& [name, entry] : target.entries) {
    if (is_main_entry_name(name)) continue;
    const auto found = base.entries.find(name);
    if (found != base.entries.end() && found->second.crc32 == entry.crc32) continue;
    changed.push_back(&entry);
  }
}

}  // namespace ckpt
