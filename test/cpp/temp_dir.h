// A fresh folder for one test or fuzz run, removed with all it holds when
// the object goes. No test framework; header only, so the fuzz targets
// include it by its path from theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ckpt {
namespace test_support {

class TempDir {
 public:
  // Makes an empty folder below `parent` (the system's temporary folder
  // unless given) named `prefix` and a suffix no folder there has yet.
  // Throws when none can be made.
  explicit TempDir(const std::string& prefix, const std::filesystem::path& parent = {}) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path root = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    const auto stamp = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::filesystem::path p = root / (prefix + std::to_string(stamp % 1000000007u) + "_" + std::to_string(counter++));
      std::error_code ec;
      // Fails, without an error, when the name is taken: then try the next.
      if (std::filesystem::create_directory(p, ec)) {
        path_ = std::move(p);
        return;
      }
      if (ec) break;
    }
    throw std::runtime_error("cannot make a temporary folder below " + root.string());
  }
  // Gives back permissions a test took away inside, so that the removal
  // reaches everything.
  ~TempDir() {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
}  // namespace ckpt
