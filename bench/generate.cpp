// Seeded generator of model file pairs for the benchmark.
//
//   generate --size-mib N --out DIR [--seed S] [--contents]
//   generate --wrap CONTENT --out FILE [--seed S] [--save-count N]
//
// Writes DIR/base.model and three targets derived from it:
//   edit.model   about 3% of the geometry records changed (edited in place,
//                inserted, deleted, appended)
//   heavy.model  about 30% changed, texture replaced too
//   same.model   "model.dat" content identical, other entries changed
// With --contents it also writes each uncompressed "model.dat" content as
// DIR/<variant>.dat, for the command-line tools that work on raw content.
//
// --wrap writes one model file FILE whose "model.dat" holds the bytes of the
// file CONTENT (a file saved by a real program), with the same preamble and
// the same small side entries as a generated save of that count: meta.json
// and a stored thumbnail.png (16 KiB here, changed on every save).
//
// A model file is a 69-byte preamble followed by a plain ZIP archive (local
// headers, central directory, end record; offsets count from byte 69).
// "model.dat" is raw deflate at level 1; "meta.json" is deflated; the
// thumbnail is stored; the texture is deflated.
//
// The content is a sequence of geometry records: a short name, attribute
// bytes, float32 vertex arrays (positions, normals, texture coordinates of a
// smooth quantised surface) and a uint32 triangle index array. Every record is
// generated from a small spec, so a variant is a list of specs with some of
// them changed, and all files of one seed are reproducible byte for byte.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../test/cpp/zlib_reference.h"
#include "bench_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rng {
  std::uint64_t s[4];
  explicit Rng(std::uint64_t seed) {
    for (auto& w : s) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double range(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put_f32(std::uint8_t*& p, float f) {
  std::memcpy(p, &f, 4);
  p += 4;
}
void put_u32(std::uint8_t*& p, std::uint32_t v) {
  std::memcpy(p, &v, 4);  // the generator runs on little-endian hosts only
  p += 4;
}

// Everything a record's bytes are derived from.
struct RecordSpec {
  std::uint32_t id = 0;
  std::uint64_t seed = 0;
  std::uint32_t cols = 0, rows = 0;  // grid of vertices
  std::uint32_t revision = 0;        // bumps an attribute byte on every edit
  float dx = 0, dy = 0, dz = 0;      // a move of the whole object
  std::uint32_t tweak_first = 0, tweak_count = 0;  // a local deformation
  float tweak_amp = 0;
};

const char* const kNameStems[] = {"Wall", "Slab", "Beam", "Column", "Door", "Window", "Stair",
                                  "Roof", "Pipe", "Duct", "Bolt", "Plate", "Panel", "Frame",
                                  "Rail", "Mesh", "Part", "Body", "Shell", "Fillet"};

constexpr std::uint32_t kRecordTag = 0x4853454D;  // "MESH"

std::size_t record_size(const RecordSpec& r, std::size_t name_len) {
  const std::size_t verts = std::size_t{r.cols} * r.rows;
  const std::size_t tris = std::size_t{r.cols - 1} * (r.rows - 1) * 2;
  return 4 + 4 + 4 + 1 + name_len + 2 + 16 + 4 + verts * 8 * 4 + 4 + tris * 3 * 4;
}

// Appends the record's bytes to `out`.
void emit_record(const RecordSpec& r, Bytes& out) {
  Rng rng(r.seed);
  char name[48];
  const int name_len =
      std::snprintf(name, sizeof name, "%s_%05u", kNameStems[rng.below(20)], r.id % 100000);
  // Placement and shape of the surface: the same for every revision of the
  // record, so an edit changes only what it touches.
  const double ox = rng.range(-5000, 5000) + r.dx, oy = rng.range(-5000, 5000) + r.dy;
  const double oz = rng.range(0, 300) + r.dz;
  const double sx = rng.range(0.05, 2.0), sy = rng.range(0.05, 2.0);
  const double a1 = rng.range(0.5, 20), f1 = rng.range(0.02, 0.3), p1 = rng.range(0, 6.28);
  const double a2 = rng.range(0.1, 3), f2 = rng.range(0.1, 0.9), p2 = rng.range(0, 6.28);
  const std::uint16_t material = static_cast<std::uint16_t>(rng.below(64));
  const std::uint32_t color = static_cast<std::uint32_t>(rng.next()) | 0xFF000000u;
  const std::uint32_t layer = rng.below(12);

  const std::size_t start = out.size();
  const std::size_t size = record_size(r, static_cast<std::size_t>(name_len));
  out.resize(start + size);
  std::uint8_t* p = out.data() + start;
  put_u32(p, kRecordTag);
  put_u32(p, static_cast<std::uint32_t>(size - 8));
  put_u32(p, r.id);
  *p++ = static_cast<std::uint8_t>(name_len);
  std::memcpy(p, name, static_cast<std::size_t>(name_len));
  p += name_len;
  *p++ = 16;  // attribute byte count, then the attributes
  *p++ = 0;
  std::memcpy(p, &material, 2);
  p += 2;
  put_u32(p, color);
  put_u32(p, layer);
  put_u32(p, r.revision);
  *p++ = 1;  // visible
  *p++ = static_cast<std::uint8_t>(material & 3);
  const std::uint32_t verts = r.cols * r.rows;
  put_u32(p, verts);

  // Coordinates are quantised as CAD exports store them (positions to 1/256,
  // normals to 1/2048), which is what gives real meshes their deflate ratio.
  auto qp = [](double v) { return static_cast<float>(std::nearbyint(v * 256.0) / 256.0); };
  auto qn = [](double v) { return static_cast<float>(std::nearbyint(v * 2048.0) / 2048.0); };
  for (std::uint32_t j = 0; j < r.rows; ++j) {
    for (std::uint32_t i = 0; i < r.cols; ++i) {
      const double u = i * sx, v = j * sy;
      double h = a1 * std::sin(f1 * u + p1) * std::cos(f1 * v) + a2 * std::sin(f2 * v + p2);
      const std::uint32_t k = j * r.cols + i;
      if (r.tweak_count && k >= r.tweak_first && k - r.tweak_first < r.tweak_count) {
        h += r.tweak_amp * std::sin(0.7 * (k - r.tweak_first));
      }
      const double gx = a1 * f1 * std::cos(f1 * u + p1) * std::cos(f1 * v);
      const double gy = -a1 * f1 * std::sin(f1 * u + p1) * std::sin(f1 * v) +
                        a2 * f2 * std::cos(f2 * v + p2);
      const double inv = 1.0 / std::sqrt(1.0 + gx * gx + gy * gy);
      put_f32(p, qp(ox + u));
      put_f32(p, qp(oy + v));
      put_f32(p, qp(oz + h));
      put_f32(p, qn(-gx * inv));
      put_f32(p, qn(-gy * inv));
      put_f32(p, qn(inv));
      put_f32(p, static_cast<float>(i) / static_cast<float>(r.cols - 1));
      put_f32(p, static_cast<float>(j) / static_cast<float>(r.rows - 1));
    }
  }
  const std::uint32_t tris = (r.cols - 1) * (r.rows - 1) * 2;
  put_u32(p, tris * 3);
  for (std::uint32_t j = 0; j + 1 < r.rows; ++j) {
    for (std::uint32_t i = 0; i + 1 < r.cols; ++i) {
      const std::uint32_t a = j * r.cols + i;
      put_u32(p, a);
      put_u32(p, a + 1);
      put_u32(p, a + r.cols);
      put_u32(p, a + 1);
      put_u32(p, a + r.cols + 1);
      put_u32(p, a + r.cols);
    }
  }
}

RecordSpec new_record(Rng& rng, std::uint32_t id) {
  RecordSpec r;
  r.id = id;
  r.seed = rng.next();
  // Mostly small parts, some large surfaces.
  const bool large = rng.below(50) == 0;
  r.cols = large ? 32 + rng.below(96) : 3 + rng.below(22);
  r.rows = large ? 16 + rng.below(48) : 3 + rng.below(18);
  return r;
}

std::vector<RecordSpec> base_records(std::uint64_t seed, std::size_t content_size) {
  Rng rng(seed);
  std::vector<RecordSpec> list;
  std::size_t total = 8;
  std::uint32_t id = 1;
  while (total < content_size) {
    list.push_back(new_record(rng, id++));
    total += record_size(list.back(), 11);
  }
  return list;
}

// Changes about `fraction` of the records: in-place edits (a move, a local
// deformation, a new tessellation), deletions, insertions, and appended
// records at the end.
std::vector<RecordSpec> derive(const std::vector<RecordSpec>& base, double fraction,
                               std::uint64_t seed) {
  Rng rng(seed);
  std::vector<RecordSpec> out;
  out.reserve(base.size() + base.size() / 8);
  std::uint32_t next_id = 0;
  for (const auto& r : base) next_id = std::max(next_id, r.id);
  ++next_id;
  for (const auto& r : base) {
    if (rng.unit() >= fraction) {
      out.push_back(r);
      continue;
    }
    const std::uint32_t op = rng.below(100);
    if (op < 15) continue;  // deleted
    if (op < 30) {          // a new record before this one
      out.push_back(new_record(rng, next_id++));
      out.push_back(r);
      continue;
    }
    RecordSpec e = r;
    ++e.revision;
    if (op < 55) {
      e.dx = static_cast<float>(rng.range(-50, 50));
      e.dy = static_cast<float>(rng.range(-50, 50));
      e.dz = static_cast<float>(rng.range(-5, 5));
    } else if (op < 85) {
      const std::uint32_t verts = e.cols * e.rows;
      e.tweak_first = rng.below(verts);
      e.tweak_count = 1 + rng.below(std::max<std::uint32_t>(1, verts / 4));
      e.tweak_amp = static_cast<float>(rng.range(0.5, 4));
    } else {
      auto regrid = [&rng](std::uint32_t n) {
        return static_cast<std::uint32_t>(std::max(3, static_cast<int>(n + rng.below(9)) - 4));
      };
      e.cols = regrid(e.cols);
      e.rows = regrid(e.rows);
    }
    out.push_back(e);
  }
  const std::size_t appended = static_cast<std::size_t>(base.size() * fraction * 0.1) + 1;
  for (std::size_t i = 0; i < appended; ++i) out.push_back(new_record(rng, next_id++));
  return out;
}

Bytes build_content(const std::vector<RecordSpec>& list) {
  std::size_t total = 8;
  for (const auto& r : list) total += record_size(r, 16) + 16;
  Bytes out;
  out.reserve(total);
  put32(out, 0x314F4547);  // "GEO1"
  put32(out, static_cast<std::uint32_t>(list.size()));
  for (const auto& r : list) emit_record(r, out);
  return out;
}

bool raw_deflate(const Bytes& in, int level, Bytes& out) {
  return ckpt::test_support::zlib_deflate(in.data(), in.size(), out, level);
}

std::uint32_t crc_of(const Bytes& b) {
  // crc32 takes 32-bit lengths; feed large contents in pieces.
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t off = 0; off < b.size();) {
    const std::size_t n = std::min<std::size_t>(b.size() - off, 1u << 30);
    crc = crc32(crc, b.data() + off, static_cast<uInt>(n));
    off += n;
  }
  return static_cast<std::uint32_t>(crc);
}

struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t time = 0, date = 0;
  std::uint32_t crc = 0;
  std::uint64_t raw_size = 0;
  Bytes stored;
};

Entry make_entry(const std::string& name, const Bytes& raw, int level, std::uint16_t time,
                 std::uint16_t date) {
  Entry e;
  e.name = name;
  e.time = time;
  e.date = date;
  e.crc = crc_of(raw);
  e.raw_size = raw.size();
  if (level < 0) {
    e.stored = raw;
  } else {
    e.method = 8;
    if (!raw_deflate(raw, level, e.stored)) {
      std::fprintf(stderr, "generate: deflate failed for %s\n", name.c_str());
      std::exit(1);
    }
  }
  return e;
}

bool write_model(const std::string& path, const Bytes& preamble, const std::vector<const Entry*>& entries) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  bool ok = std::fwrite(preamble.data(), 1, preamble.size(), f) == preamble.size();
  Bytes central;
  std::uint64_t offset = 0;
  for (const Entry* e : entries) {
    if (e->stored.size() > 0xFFFFFFFFu || e->raw_size > 0xFFFFFFFFu || offset > 0xFFFFFFFFu) {
      std::fprintf(stderr, "generate: %s does not fit a ZIP without ZIP64\n", e->name.c_str());
      std::fclose(f);
      return false;
    }
    Bytes local;
    put32(local, 0x04034B50);
    put16(local, 20);
    put16(local, 0);
    put16(local, e->method);
    put16(local, e->time);
    put16(local, e->date);
    put32(local, e->crc);
    put32(local, static_cast<std::uint32_t>(e->stored.size()));
    put32(local, static_cast<std::uint32_t>(e->raw_size));
    put16(local, static_cast<std::uint32_t>(e->name.size()));
    put16(local, 0);
    local.insert(local.end(), e->name.begin(), e->name.end());
    ok = ok && std::fwrite(local.data(), 1, local.size(), f) == local.size();
    ok = ok && std::fwrite(e->stored.data(), 1, e->stored.size(), f) == e->stored.size();

    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, e->method);
    put16(central, e->time);
    put16(central, e->date);
    put32(central, e->crc);
    put32(central, static_cast<std::uint32_t>(e->stored.size()));
    put32(central, static_cast<std::uint32_t>(e->raw_size));
    put16(central, static_cast<std::uint32_t>(e->name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, static_cast<std::uint32_t>(offset));
    central.insert(central.end(), e->name.begin(), e->name.end());
    offset += local.size() + e->stored.size();
  }
  if (offset + central.size() > 0xFFFFFFFFu) {
    std::fclose(f);
    return false;
  }
  Bytes end;
  put32(end, 0x06054B50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint32_t>(entries.size()));
  put16(end, static_cast<std::uint32_t>(entries.size()));
  put32(end, static_cast<std::uint32_t>(central.size()));
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  ok = ok && std::fwrite(central.data(), 1, central.size(), f) == central.size();
  ok = ok && std::fwrite(end.data(), 1, end.size(), f) == end.size();
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

bool write_raw(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return (std::fclose(f) == 0) && ok;
}

Bytes make_preamble(std::uint64_t seed, std::uint32_t save_count) {
  Rng rng(seed);
  Bytes p;
  const char tag[] = "CKPTSAVE";
  p.insert(p.end(), tag, tag + 8);
  put32(p, 3);  // format version
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(rng.next()));  // document id
  put32(p, 1700000000u + save_count * 977u);  // save time
  put32(p, save_count);
  while (p.size() < 69) p.push_back(static_cast<std::uint8_t>(0x20 + p.size() % 7));
  return p;
}

Bytes make_meta(const std::vector<RecordSpec>& list, std::uint32_t save_count) {
  std::string s = "{\n  \"format\": \"geo1\",\n  \"saved\": " + std::to_string(1700000000u + save_count * 977u) +
                  ",\n  \"save_count\": " + std::to_string(save_count) +
                  ",\n  \"records\": " + std::to_string(list.size()) + ",\n  \"layers\": [";
  for (int i = 0; i < 12; ++i) s += (i ? ", " : "") + std::string("\"Layer ") + std::to_string(i) + "\"";
  s += "],\n  \"outline\": [\n";
  for (std::size_t i = 0; i < list.size() && i < 200; ++i) {
    s += "    {\"id\": " + std::to_string(list[i].id) + ", \"rev\": " + std::to_string(list[i].revision) +
         ", \"grid\": [" + std::to_string(list[i].cols) + ", " + std::to_string(list[i].rows) + "]}";
    s += (i + 1 < list.size() && i + 1 < 200) ? ",\n" : "\n";
  }
  s += "  ]\n}\n";
  return Bytes(s.begin(), s.end());
}

// PNG-like bytes: the signature and chunk framing around data that, like real
// compressed image data, does not deflate any further.
Bytes make_png_like(std::uint64_t seed, std::size_t size) {
  Rng rng(seed);
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  put32(b, 0x00010000);
  put32(b, 0x00C00000);
  b.push_back(8);
  b.push_back(6);
  b.push_back(0);
  b.push_back(0);
  b.push_back(0);
  put32(b, static_cast<std::uint32_t>(rng.next()));
  const char idat[] = "IDAT";
  put32(b, static_cast<std::uint32_t>(size));
  b.insert(b.end(), idat, idat + 4);
  while (b.size() < size) {
    const std::uint64_t v = rng.next();
    for (int i = 0; i < 8 && b.size() < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

// An uncompressed bitmap with smooth colours and grain: deflates about 2:1.
Bytes make_texture(std::uint64_t seed, std::uint32_t side) {
  Rng rng(seed);
  Bytes b = {'B', 'M'};
  put32(b, 54 + side * side * 3);
  put32(b, 0);
  put32(b, 54);
  while (b.size() < 54) b.push_back(0);
  const double fx = rng.range(0.01, 0.05), fy = rng.range(0.01, 0.05);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double base = 128 + 60 * std::sin(fx * x) * std::cos(fy * y);
      const std::uint32_t grain = rng.below(8);
      for (int c = 0; c < 3; ++c) {
        b.push_back(static_cast<std::uint8_t>(std::clamp(base + c * 20 + grain, 0.0, 255.0)));
      }
    }
  }
  return b;
}

// One model file around a content saved by another program.
int wrap(const std::string& content_path, const std::string& out_path, std::uint64_t seed,
         std::uint32_t save_count) {
  Bytes content;
  if (!bench_support::read_file(content_path.c_str(), content)) {
    std::fprintf(stderr, "generate: cannot read %s\n", content_path.c_str());
    return 1;
  }
  const std::uint16_t t = static_cast<std::uint16_t>(0x5000 + save_count * 64);
  const std::string text = "{\n  \"format\": \"wrapped\",\n  \"saved\": " +
                           std::to_string(1700000000u + save_count * 977u) +
                           ",\n  \"save_count\": " + std::to_string(save_count) +
                           ",\n  \"content_bytes\": " + std::to_string(content.size()) + "\n}\n";
  const Entry meta = make_entry("meta.json", Bytes(text.begin(), text.end()), 6, t, 0x5A21);
  const Entry model = make_entry("model.dat", content, 1, t, 0x5A21);
  const Entry thumb = make_entry("thumbnail.png", make_png_like(seed + 20 + save_count, 16 << 10), -1, t, 0x5A21);
  if (!write_model(out_path, make_preamble(seed, save_count), {&meta, &model, &thumb})) {
    std::fprintf(stderr, "generate: cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("%s: content %zu bytes, model.dat deflated %zu bytes (%.2f:1)\n", out_path.c_str(), content.size(),
              model.stored.size(), static_cast<double>(content.size()) / std::max<std::size_t>(model.stored.size(), 1));
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: generate --size-mib N --out DIR [--seed S] [--contents]\n"
               "       generate --wrap CONTENT --out FILE [--seed S] [--save-count N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mib = 0;
  std::uint64_t seed = 20260601;
  std::string out_dir, wrap_path;
  std::uint32_t save_count = 2;
  bool contents = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (a == "--contents") {
      contents = true;
    } else if (a == "--wrap" && i + 1 < argc) {
      wrap_path = argv[++i];
    } else if (a == "--save-count" && i + 1 < argc) {
      save_count = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      usage();
    }
  }
  if (!wrap_path.empty() && !out_dir.empty()) return wrap(wrap_path, out_dir, seed, save_count);
  if (size_mib == 0 || out_dir.empty()) usage();
  const auto t0 = std::chrono::steady_clock::now();
  seed ^= size_mib * 0x100000001B3ull;

  const std::vector<RecordSpec> base = base_records(seed, size_mib << 20);
  struct Variant {
    const char* name;
    std::vector<RecordSpec> records;
    Bytes content;
    Entry model;
    bool model_from_base;
    std::uint32_t save_count;
  };
  std::vector<Variant> variants(4);
  variants[0] = {"base", base, {}, {}, false, 1};
  variants[1] = {"edit", derive(base, 0.03, seed + 1), {}, {}, false, 2};
  variants[2] = {"heavy", derive(base, 0.30, seed + 2), {}, {}, false, 2};
  variants[3] = {"same", {}, {}, {}, true, 2};

  // The three distinct contents are built and deflated side by side.
  std::vector<std::thread> workers;
  for (int v = 0; v < 3; ++v) {
    workers.emplace_back([&variants, v] {
      Variant& var = variants[static_cast<std::size_t>(v)];
      var.content = build_content(var.records);
      var.model = make_entry("model.dat", var.content, 1, static_cast<std::uint16_t>(0x5000 + var.save_count * 64),
                             0x5A21);
    });
  }
  for (auto& t : workers) t.join();
  variants[3].records = base;
  variants[3].model = variants[0].model;
  variants[3].model.time = static_cast<std::uint16_t>(0x5000 + 2 * 64);

  const Bytes texture_raw = make_texture(seed + 10, 1024);
  const Entry texture = make_entry("texture_0.bmp", texture_raw, 6, 0x4800, 0x5A21);
  const Entry texture_new =
      make_entry("texture_0.bmp", make_texture(seed + 11, 1024), 6, 0x5100, 0x5A22);

  for (const Variant& var : variants) {
    const bool heavy = std::strcmp(var.name, "heavy") == 0;
    const Bytes preamble = make_preamble(seed, var.save_count);
    const std::uint16_t t = static_cast<std::uint16_t>(0x5000 + var.save_count * 64);
    const Entry meta = make_entry("meta.json", make_meta(var.records, var.save_count), 6, t, 0x5A21);
    const Entry thumb = make_entry("thumbnail.png", make_png_like(seed + 20 + var.save_count, 48 << 10), -1, t, 0x5A21);
    const std::vector<const Entry*> entries = {&meta, &var.model, &thumb, heavy ? &texture_new : &texture};
    const std::string path = out_dir + "/" + var.name + ".model";
    if (!write_model(path, preamble, entries)) {
      std::fprintf(stderr, "generate: cannot write %s\n", path.c_str());
      return 1;
    }
    const Bytes& content = var.model_from_base ? variants[0].content : var.content;
    if (contents && !write_raw(out_dir + "/" + var.name + ".dat", content)) {
      std::fprintf(stderr, "generate: cannot write %s.dat\n", var.name);
      return 1;
    }
    std::printf("%s: %zu records, content %zu bytes, model.dat deflated %zu bytes (%.2f:1)\n", var.name,
                var.records.size(), content.size(), var.model.stored.size(),
                static_cast<double>(content.size()) / var.model.stored.size());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("generated %zu MiB set in %.1f s\n", size_mib, secs);
  return 0;
}
