// restore_from_delta end to end, through the test JSON parser: the first
// input byte picks what the rest replaces in a sound delta against a fixed
// base, so that most inputs get past the container and the frame into the
// rebuild:
//   0  the whole delta file;
//   1  the manifest text (deflated and framed here, with the sound frame);
//   2  the base model file (the sound delta is applied to it);
//   3  the "model.dat" headers the manifest carries: a 16-bit little-endian
//      length L, then L bytes of local header (fewer when the input ends),
//      the rest the central header; the sound manifest carries them.
// Whatever the outcome, a failed call leaves no output, no call leaves a
// temporary file, and a written output holds at least a preamble and an
// end record. With carried headers alone changed the call must succeed and
// the output must read back with the target's entries and content, whatever
// the headers claim (none of them locates or sizes anything); with the
// target's own headers it is the target byte for byte.
// The description of the same delta (info's) agrees: where it
// refuses the delta, apply refuses it for the same reason, and a delta
// that apply rebuilds from is described.
//
// The seeds in fuzz/corpus/apply/ are the sound inputs and, for 3, headers
// too short, naming another entry, claiming another method, with a length
// past their bytes and with an extra block past its field; to write them
// again run the built target with CKPT_APPLY_FUZZ_SEEDS=<folder>.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../test/cpp/archive_builder.h"
#include "../test/cpp/temp_dir.h"
#include "../test/cpp/test_json.h"
#include "archive/archive_index.h"
#include "delta/base64.h"
#include "delta/delta_container.h"
#include "delta/delta_failure.h"
#include "delta/delta_info.h"
#include "delta/delta_ops.h"
#include "io/file_access.h"

namespace {

namespace fs = std::filesystem;
namespace ta = ckpt::test_archive;

void check(bool ok) {
  if (!ok) std::abort();
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  check(static_cast<bool>(f));
}
void put(const std::string& path, const std::string& s) {
  put(path, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string content(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(i % 5 == 0 ? (seed >> 16) : 'a' + i % 13);
  }
  return s;
}

std::string base64(const std::string& bytes) {
  return bytes.empty() ? std::string()
                       : ckpt::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string as_string(ckpt::ByteView v) { return std::string(v.begin(), v.end()); }

// Input of mode 3 for these headers.
std::string headers_input(const std::string& local, const std::string& central) {
  std::string in(1, '\3');
  ta::append_u16(in, static_cast<std::uint16_t>(local.size()));
  return in + local + central;
}

struct Fixture {
  // A memory-backed folder where there is one: every call writes and
  // flushes a file.
  ckpt::test_support::TempDir temp{"apply_fuzz_", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path()};
  fs::path dir = temp.path();
  std::string base;      // sound base model file
  std::string delta;     // sound delta against `base`
  std::string manifest;  // its manifest text
  std::string frame;     // its model frame
  std::string target;    // the target it was made from
  ckpt::ArchiveIndex target_index;  // views into `target`
  std::string new_model;  // the target's "model.dat" content
  std::string main_local, main_central;  // the target's "model.dat" headers
  std::string manifest_head;  // the manifest text before its "main" member

  std::string at(const char* name) const { return (dir / name).string(); }

  Fixture() {
    const std::string old_model = content(3000, 1);
    new_model = old_model;
    new_model.replace(700, 500, content(500, 2));
    base = ta::build({ta::stored_entry("keep.txt", "kept"), ta::deflated_entry("model.dat", old_model),
                      ta::stored_entry("a.txt", "alpha"), ta::deflated_entry("gone.bin", content(200, 3))})
               .bytes;
    ta::Options opt;
    opt.preamble = std::string(69, 'P');
    // Deflated at level 1 with headers of its own: the rebuild gives it back
    // byte for byte.
    ta::Entry main = ta::deflated_entry("model.dat", new_model, 1);
    main.time = 0x5A5A;
    main.local_extra = main.central_extra = std::string("\x55\x54\x05\x00\x01\x11\x22\x33\x44", 9);
    const ta::Built built =
        ta::build({ta::stored_entry("new.txt", "n"), main, ta::stored_entry("a.txt", "alpha 2"),
                   ta::stored_entry("keep.txt", "kept"), ta::stored_entry("empty", "")},
                  opt);
    target = built.bytes;
    check(ckpt::index_archive(
        ckpt::ByteView{reinterpret_cast<const std::uint8_t*>(target.data()), target.size()}, target_index));
    main_local = target.substr(built.local_at[1], 30 + 9 + main.local_extra.size());
    main_central = target.substr(built.central_at[1], 46 + 9 + main.central_extra.size());
    put(at("base"), base);
    put(at("target"), target);
    ckpt::test_json::Json json;
    check(ckpt::build_delta(at("base"), at("target"), at("sound"), json.generator()) ==
          ckpt::DeltaOutcome::written);
    manifest = json.text;
    const std::size_t main_at = manifest.rfind(",\"main\":");
    check(main_at != std::string::npos);
    manifest_head = manifest.substr(0, main_at);
    ckpt::Bytes bytes;
    check(ckpt::read_file_bytes(at("sound"), bytes));
    delta.assign(bytes.begin(), bytes.end());
    ckpt::ByteView m, f;
    check(ckpt::split_delta(ckpt::view_of(bytes), m, f));
    frame.assign(f.begin(), f.end());

    if (const char* seeds = std::getenv("CKPT_APPLY_FUZZ_SEEDS")) {
      put(std::string(seeds) + "/delta", std::string(1, '\0') + delta);
      put(std::string(seeds) + "/manifest", std::string(1, '\1') + manifest);
      put(std::string(seeds) + "/base", std::string(1, '\2') + base);
      const std::string folder = std::string(seeds) + "/";
      put(folder + "main", headers_input(main_local, main_central));
      put(folder + "main-short", headers_input(main_local.substr(0, 29), main_central));
      std::string other_name = main_central;
      other_name[46 + 8] = 'x';
      put(folder + "main-name", headers_input(main_local, other_name));
      std::string stored = main_local;
      stored[8] = 0;
      put(folder + "main-method", headers_input(stored, main_central));
      std::string long_name = main_local;
      long_name[26] = 10;
      put(folder + "main-length", headers_input(long_name, main_central));
      std::string long_block = main_central;
      ++long_block[46 + 9 + 2];
      put(folder + "main-extra", headers_input(main_local, long_block));
      fs::remove_all(dir);
      std::exit(0);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool leftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& fx = fixture();
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  std::string base_path = fx.at("base");
  const bool headers_only = data[0] % 4 == 3;
  std::string local, central;
  switch (data[0] % 4) {
    case 0:
      put(fx.at("delta"), rest, n);
      break;
    case 1: {
      const std::string packed = ta::zlib_compress(std::string(rest, rest + n), 1);
      std::string d = "NEV2";
      ta::append_u32(d, static_cast<std::uint32_t>(packed.size()));
      put(fx.at("delta"), d + packed + fx.frame);
      break;
    }
    case 2:
      base_path = fx.at("mutated_base");
      put(base_path, rest, n);
      put(fx.at("delta"), fx.delta);
      break;
    default: {
      const std::size_t l = n < 2 ? 0 : std::min<std::size_t>(ckpt::load_u16le(rest), n - 2);
      const char* bytes = reinterpret_cast<const char*>(rest) + std::min<std::size_t>(n, 2);
      local.assign(bytes, l);
      central.assign(bytes + l, n - std::min<std::size_t>(n, 2) - l);
      std::string text = fx.manifest_head + ",\"main\":{";
      if (!local.empty()) text += "\"hdr_l\":\"" + base64(local) + "\"";
      if (!central.empty()) text += std::string(local.empty() ? "" : ",") + "\"hdr_c\":\"" + base64(central) + "\"";
      text += "}}";
      const std::string packed = ta::zlib_compress(text, 1);
      std::string d = "NEV2";
      ta::append_u32(d, static_cast<std::uint32_t>(packed.size()));
      put(fx.at("delta"), d + packed + fx.frame);
      break;
    }
  }

  ckpt::test_json::Json json;
  ckpt::Failure why;
  const ckpt::DeltaOutcome outcome =
      ckpt::restore_from_delta(base_path, fx.at("delta"), fx.at("out"), json.parser(), &why);
  const bool written = fs::exists(fx.at("out"));
  check(written == (outcome == ckpt::DeltaOutcome::written));
  // A failure always has a reason, naming one of the call's files; a
  // success none.
  check((outcome == ckpt::DeltaOutcome::failed) == ckpt::failed(&why) || outcome == ckpt::DeltaOutcome::stopped);
  check(outcome != ckpt::DeltaOutcome::failed ||
        (why.input != ckpt::FailInput::none && !ckpt::failure_words(why).empty()));
  check(!leftovers(fx.dir));
  check(written || !headers_only);
  if (outcome != ckpt::DeltaOutcome::stopped) {
    ckpt::test_json::Json info_json;
    ckpt::DeltaInfo info;
    ckpt::Failure described;
    const ckpt::DeltaRead read = ckpt::describe_delta(fx.at("delta"), info_json.parser(), info, &described);
    if (written) check(read == ckpt::DeltaRead::ok);
    if (read == ckpt::DeltaRead::failed && base_path == fx.at("base")) {
      check(outcome == ckpt::DeltaOutcome::failed && why.input == ckpt::Role::delta && why.what == described.what);
    }
  }
  if (written) {
    ckpt::Bytes out;
    check(ckpt::read_file_bytes(fx.at("out"), out));
    check(out.size() >= ckpt::kPreambleSize + ckpt::kEndRecordSize);
    if (headers_only) {
      ckpt::ArchiveIndex index;
      ckpt::Bytes model;
      check(ckpt::index_archive(ckpt::view_of(out), index) && ckpt::extract_main_entry(index, model));
      check(as_string(ckpt::view_of(model)) == fx.new_model);
      check(index.order == fx.target_index.order);
      for (const auto& [name, entry] : fx.target_index.entries) {
        if (ckpt::is_main_entry_name(name)) continue;
        const auto found = index.entries.find(name);
        check(found != index.entries.end() && as_string(found->second.payload) == as_string(entry.payload));
      }
      if (local == fx.main_local && central == fx.main_central) check(as_string(ckpt::view_of(out)) == fx.target);
    }
    fs::remove(fx.at("out"));
  }
  return 0;
}
