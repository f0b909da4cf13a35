// restore_from_delta end to end, through the test JSON parser: the first
// input byte picks what the rest replaces in a sound delta against a fixed
// base, so that most inputs get past the container and the frame into the
// rebuild:
//   0  the whole delta file;
//   1  the manifest text (deflated and framed here, with the sound frame);
//   2  the base model file (the sound delta is applied to it).
// Whatever the outcome, a failed call leaves no output, no call leaves a
// temporary file, and a written output holds at least a preamble and an
// end record. The description of the same delta (info's) agrees: where it
// refuses the delta, apply refuses it for the same reason, and a delta
// that apply rebuilds from is described.
//
// The seeds in fuzz/corpus/apply/ are the three sound inputs; to write them
// again run the built target with CKPT_APPLY_FUZZ_SEEDS=<folder>.
#include <stdlib.h>
#include <unistd.h>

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
#include "delta/delta_container.h"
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

struct Fixture {
  // A memory-backed folder where there is one: every call writes and
  // flushes a file.
  ckpt::test_support::TempDir temp{"apply_fuzz_", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path()};
  fs::path dir = temp.path();
  std::string base;      // sound base model file
  std::string delta;     // sound delta against `base`
  std::string manifest;  // its manifest text
  std::string frame;     // its model frame

  std::string at(const char* name) const { return (dir / name).string(); }

  Fixture() {
    const std::string old_model = content(3000, 1);
    std::string new_model = old_model;
    new_model.replace(700, 500, content(500, 2));
    base = ta::build({ta::stored_entry("keep.txt", "kept"), ta::deflated_entry("model.dat", old_model),
                      ta::stored_entry("a.txt", "alpha"), ta::deflated_entry("gone.bin", content(200, 3))})
               .bytes;
    ta::Options opt;
    opt.preamble = std::string(69, 'P');
    const std::string target =
        ta::build({ta::stored_entry("new.txt", "n"), ta::deflated_entry("model.dat", new_model),
                   ta::stored_entry("a.txt", "alpha 2"), ta::stored_entry("keep.txt", "kept"),
                   ta::stored_entry("empty", "")},
                  opt)
            .bytes;
    put(at("base"), base);
    put(at("target"), target);
    ckpt::test_json::Json json;
    check(ckpt::build_delta(at("base"), at("target"), at("sound"), json.generator()) ==
          ckpt::DeltaOutcome::written);
    manifest = json.text;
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
  switch (data[0] % 3) {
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
    default:
      base_path = fx.at("mutated_base");
      put(base_path, rest, n);
      put(fx.at("delta"), fx.delta);
      break;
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
  if (outcome != ckpt::DeltaOutcome::stopped) {
    ckpt::test_json::Json info_json;
    ckpt::DeltaInfo info;
    ckpt::Failure described;
    const ckpt::DeltaRead read = ckpt::describe_delta(fx.at("delta"), info_json.parser(), info, &described);
    if (written) check(read == ckpt::DeltaRead::ok);
    if (read == ckpt::DeltaRead::failed && base_path == fx.at("base")) {
      check(outcome == ckpt::DeltaOutcome::failed && why.input == ckpt::FailInput::delta && why.what == described.what);
    }
  }
  if (written) {
    ckpt::Bytes out;
    check(ckpt::read_file_bytes(fx.at("out"), out));
    check(out.size() >= ckpt::kPreambleSize + ckpt::kEndRecordSize);
    fs::remove(fx.at("out"));
  }
  return 0;
}
