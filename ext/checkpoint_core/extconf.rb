# frozen_string_literal: true

# Builds checkpoint_core.so from the sources in this folder's subfolders.
# mkmf compiles every object into one folder, so source basenames are unique.
require "mkmf"

SOURCE_DIRS = %w[ext io archive fingerprint delta].freeze

def need_library(pkg, header, lib, func)
  found = pkg_config(pkg)
  found ||= have_header(header) && have_library(lib, func)
  return if found

  abort <<~MSG
    checkpoint_core needs #{pkg} (header #{header}, library #{lib}) and could not find it.
    On Debian or Ubuntu: apt-get install #{pkg == "libzstd" ? "libzstd-dev" : "zlib1g-dev"}
    On MSYS2 UCRT64:     pacman -S mingw-w64-ucrt-x86_64-#{pkg == "libzstd" ? "zstd" : "zlib"}
  MSG
end

need_library("zlib", "zlib.h", "z", "deflateInit2_")
need_library("libzstd", "zstd.h", "zstd", "ZSTD_compressStream2")
unless have_macro("ZSTD_VERSION_NUMBER", "zstd.h") && try_compile(<<~SRC)
  #include <zstd.h>
  #if ZSTD_VERSION_NUMBER < 10500
  #error zstd 1.5 or later is needed
  #endif
  int main(void) { return ZSTD_c_nbWorkers; }
SRC
  abort "checkpoint_core needs zstd 1.5 or later"
end

# The multithreaded zstd is required: the compression runs worker threads.
unless try_run(<<~SRC)
  #include <zstd.h>
  int main(void) {
    ZSTD_bounds b = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    return (ZSTD_isError(b.error) || b.upperBound < 1) ? 1 : 0;
  }
SRC
  abort "checkpoint_core needs a zstd library built with multithreading support"
end

$srcs = SOURCE_DIRS.flat_map do |dir|
  Dir[File.join(__dir__, dir, "*.cpp")].sort.map { |f| File.basename(f) }
end
dupes = $srcs.group_by(&:itself).select { |_, v| v.size > 1 }.keys
abort "duplicate source basenames: #{dupes.join(", ")}" unless dupes.empty?
$VPATH.concat(SOURCE_DIRS.map { |d| "$(srcdir)/#{d}" })

# The interpreter's headers are system headers: our warnings are about our code.
$INCFLAGS.gsub!(/-I(\$\((?:arch_hdrdir|hdrdir)\)\S*)/, '-isystem \1')
$INCFLAGS << " -I$(srcdir)"

# Ruby's own warning flags are meant for C; keep the C++ set clean and strict.
$warnflags = ""
$CXXFLAGS << " -std=c++17 -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden"
$CXXFLAGS << " #{ENV["CKPT_EXTRA_CXXFLAGS"]}" if ENV["CKPT_EXTRA_CXXFLAGS"]
$LDFLAGS << " #{ENV["CKPT_EXTRA_LDFLAGS"]}" if ENV["CKPT_EXTRA_LDFLAGS"]
if RbConfig::CONFIG["host_os"] =~ /mingw|mswin/
  # The entry point is the only dllexport, so it is the only export.
  $LDFLAGS << " -static-libgcc -static-libstdc++"
else
  # Hidden visibility does not cover the standard library's template
  # instances; a version script keeps them (and all else) local.
  File.write("checkpoint_core.map", "{ global: Init_checkpoint_core; local: *; };\n")
  $DLDFLAGS << " -Wl,--version-script=checkpoint_core.map" if try_ldflags("-Wl,--version-script=checkpoint_core.map")
end

create_makefile("checkpoint_core/checkpoint_core")
