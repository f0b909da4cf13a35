// Prints the length and CRC-32 of the raw level-1 deflate stream (window 15,
// memLevel 8, default strategy: the rebuild's settings) of each of a mix of
// contents, whole and fed in pieces, with the zlib it is linked against.
// scripts/zlib-versions builds it against two zlib versions and compares
// the output line by line: our encoder reproduces one stream, so the
// versions must agree on it.
// Usage: level1_streams [FILE...]   (real files to add, e.g. libraries)
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A 64-bit counter stepped by a fixed odd constant, its value then scrambled by shifts and
// multiplies. Unsigned wraparound is relied on, so one seed gives the same sequence on every
// platform.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

Bytes random_bytes(std::size_t n, Rng& r) {
  Bytes b(n);
  // One draw per byte, keeping only its low 8 bits, so n bytes move the generator on by n steps.
  for (auto& c : b) c = static_cast<unsigned char>(r.next());
  return b;
}

Bytes text(std::size_t n, Rng& r) {
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    // Lengths run from 2 to 10 letters. Drawing from only 400 words makes repeats frequent, which
    // gives deflate matches to find.
    const int len = 2 + static_cast<int>(r.next() % 9);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + r.next() % 26);
    words.push_back(w);
  }
  Bytes b;
  while (b.size() < n) {
    const std::string& w = words[r.next() % words.size()];
    b.insert(b.end(), w.begin(), w.end());
    b.push_back(r.next() % 11 == 0 ? '\n' : ' ');
  }
  // The last word usually overshoots n, so the excess is cut off.
  b.resize(n);
  return b;
}

Bytes floats(std::size_t n, Rng& r) {
  Bytes b(n);
  // Only whole floats are written; up to 3 trailing bytes stay zero. With n = 10 the loop runs for
  // i = 0 and 4, leaving bytes 8 and 9 at 0.
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    const float f = static_cast<float>(std::sin(static_cast<double>(i) * 1e-4) * 500.0 +
                                       static_cast<double>(r.next() % 1000) * 1e-5);
    std::memcpy(&b[i], &f, 4);
  }
  return b;
}

// The period must not be 0, since it is the divisor below; mixed passes 1 to 300.
Bytes periodic(std::size_t n, std::size_t period, Rng& r) {
  const Bytes unit = random_bytes(period, r);
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % period];
  return b;
}

// Stretches of every kind above, and repeats of earlier stretches.
Bytes mixed(std::size_t n, Rng& r) {
  Bytes b;
  while (b.size() < n) {
    // Between 4096 and 528383 bytes, so stretches change kind at irregular offsets.
    const std::size_t len = 4096 + r.next() % (512 << 10);
    Bytes s;
    switch (r.next() % 6) {
      case 0: s = random_bytes(len, r); break;
      case 1: s.assign(len, 0); break;
      case 2: s = periodic(len, 1 + r.next() % 300, r); break;
      case 3: s = text(len, r); break;
      case 4: s = floats(len, r); break;
      default:
        // Strictly greater keeps the modulus below nonzero and from + len inside b. Until b is
        // that long, text stands in.
        if (b.size() > len) {
          const std::size_t from = r.next() % (b.size() - len);
          s.assign(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
        } else {
          s = text(len, r);
        }
    }
    b.insert(b.end(), s.begin(), s.end());
  }
  b.resize(n);
  return b;
}

// Appends to `out` without clearing it, so the caller passes an empty vector. A read error midway
// also returns false, with the bytes read so far left in `out`.
bool read_file(const char* path, Bytes& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  unsigned char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The stream's length and CRC-32; `piece` 0 feeds everything at once.
bool deflate_stream(const Bytes& in, std::size_t piece, std::uint64_t& length, std::uint32_t& crc) {
  z_stream s{};
  if (deflateInit2(&s, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  unsigned char out[1 << 16];
  std::size_t pos = 0;
  uLong c = crc32(0L, Z_NULL, 0);
  int rc = Z_OK;
  do {
    // The last piece is whatever remains: 8 MiB in pieces of 65537 makes 127 full ones and a final
    // 65409.
    const std::size_t take = piece == 0 ? in.size() - pos : std::min(piece, in.size() - pos);
    s.next_in = const_cast<Bytef*>(in.data() + pos);
    s.avail_in = static_cast<uInt>(take);
    pos += take;
    // Z_FINISH goes with the last bytes, and at once for empty input, which still yields a valid
    // stream.
    const int flush = pos == in.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      // A full buffer may mean more output is pending, so deflate is called again until it leaves
      // room. By then it has taken all of its input, and next_in can be moved on. If nothing was
      // pending, that extra call may return Z_BUF_ERROR, which is harmless and does not end the
      // outer loop.
      s.next_out = out;
      s.avail_out = sizeof out;
      rc = deflate(&s, flush);
      if (rc == Z_STREAM_ERROR) break;
      c = crc32(c, out, static_cast<uInt>(sizeof out - s.avail_out));
    } while (s.avail_out == 0);
  } while (rc != Z_STREAM_END && rc != Z_STREAM_ERROR);
  length = s.total_out;
  crc = static_cast<std::uint32_t>(c);
  deflateEnd(&s);
  return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("zlib %s\n", zlibVersion());
  std::vector<std::pair<std::string, Bytes>> items;
  // The seed is fixed and the generators share r, so adding, resizing or reordering items changes
  // the contents of the later ones.
  Rng r{20260521};
  const std::size_t mib = 1 << 20;
  items.emplace_back("random", random_bytes(8 * mib, r));
  items.emplace_back("zeros", Bytes(8 * mib, 0));
  items.emplace_back("period-7", periodic(8 * mib, 7, r));
  items.emplace_back("period-4099", periodic(8 * mib, 4099, r));
  items.emplace_back("text", text(16 * mib, r));
  items.emplace_back("floats", floats(16 * mib, r));
  items.emplace_back("mixed", mixed(32 * mib, r));
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    Bytes b;
    if (!read_file(argv[i], b)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      // An unreadable file is skipped and the rest still run, but the exit status becomes 1.
      status = 1;
      continue;
    }
    items.emplace_back(argv[i], std::move(b));
  }
  for (const auto& item : items) {
    // 65537 is one more than 64 KiB, so piece edges drift against power-of-two boundaries: 65537,
    // 131074 and so on.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{65537}}) {
      std::uint64_t length = 0;
      std::uint32_t crc = 0;
      if (!deflate_stream(item.second, piece, length, crc)) {
        std::printf("%s pieces %zu: deflate failed\n", item.first.c_str(), piece);
        status = 1;
        continue;
      }
      std::printf("%s pieces %zu: %zu bytes -> %llu bytes, crc32 %08x\n", item.first.c_str(), piece,
                  item.second.size(), static_cast<unsigned long long>(length), crc);
    }
  }
  return status;
}
