# frozen_string_literal: true

# Builds checkpoint_core.so and tool.so (the checkpoint-delta tool's own
# library) from the sources in this folder's subfolders. mkmf compiles every
# object into one folder, so source basenames are unique; both libraries
# link the same core objects, each compiled once (in parallel under make -j).
#
# Windows (a UCRT64 Ruby, built natively with MSYS2 UCRT64 or cross-compiled
# with mkmf loading the Windows Ruby's configuration): zlib, zstd and the
# compiler's runtime libraries are linked statically, so the DLL needs only
# Windows' own DLLs and the Ruby DLL. No check runs a program, so a cross
# build gets through, and pkg-config is not used there (a cross build would
# find the build machine's libraries).
require "etc"
require "mkmf"

SOURCE_DIRS = %w[ext ext/core ext/tool common io deflate deflate/encode deflate/decode archive fingerprint delta match].freeze
WINDOWS = RbConfig::CONFIG["host_os"].match?(/mingw|mswin/)

# A lambda, not a method: mkmf's extconf.rb runs at the top level, and a
# method defined there would land on Object.
need_library = lambda do |pkg, header, lib, func|
  dir_config(lib)
  found = if WINDOWS
            # "-l:libNAME.a" names the static archive itself: a DLL import
            # library of the same name beside it is never picked.
            have_header(header) && have_library(":lib#{lib}.a", func, header)
          else
            pkg_config(pkg) || (have_header(header) && have_library(lib, func, header))
          end
  next if found

  abort <<~MSG
    checkpoint_core needs #{pkg} (header #{header}, library #{lib}#{WINDOWS ? ", static lib#{lib}.a" : ""}) and could not find it.
    On Debian or Ubuntu: apt-get install #{pkg == "libzstd" ? "libzstd-dev" : "zlib1g-dev"}
    On MSYS2 UCRT64:     pacman -S mingw-w64-ucrt-x86_64-#{pkg == "libzstd" ? "zstd" : "zlib"}
    Or name its folder:  --with-#{lib}-dir=PREFIX (PREFIX/include, PREFIX/lib)
  MSG
end

need_library.call("zlib", "zlib.h", "z", "deflateInit2_")
need_library.call("libzstd", "zstd.h", "zstd", "ZSTD_compressStream2")
unless have_macro("ZSTD_VERSION_NUMBER", "zstd.h") && try_compile(<<~SRC)
  #include <zstd.h>
  #if ZSTD_VERSION_NUMBER < 10500
  #error zstd 1.5 or later is needed
  #endif
  int main(void) { return ZSTD_c_nbWorkers; }
SRC
  abort "checkpoint_core needs zstd 1.5 or later"
end

$srcs = SOURCE_DIRS.flat_map do |dir|
  Dir[File.join(__dir__, dir, "*.cpp")].sort.map { |f| File.basename(f) }
end
dupes = $srcs.group_by(&:itself).select { |_, v| v.size > 1 }.keys
abort "duplicate source basenames: #{dupes.join(", ")}" unless dupes.empty?
# The extension's own bindings (ext/core/), and the tool's (ext/tool/);
# everything else is shared.
sources_in = ->(dir) { Dir[File.join(__dir__, dir, "*.cpp")].map { |f| File.basename(f) } }
EXTENSION_ONLY = sources_in.call("ext/core").freeze
TOOL_ONLY = sources_in.call("ext/tool").freeze
object = ->(src) { src.sub(/\.cpp\z/, ".#{$OBJEXT}") }
$objs = ($srcs - TOOL_ONLY).map(&object)
tool_objs = ($srcs - EXTENSION_ONLY).map(&object)
$VPATH.concat(SOURCE_DIRS.map { |d| "$(srcdir)/#{d}" })

# The interpreter's headers are system headers: our warnings are about our code.
$INCFLAGS.gsub!(/-I(\$\((?:arch_hdrdir|hdrdir)\)\S*)/, '-isystem \1')
$INCFLAGS << " -I$(srcdir)"

# Ruby's own warning flags are meant for C; keep the C++ set clean and strict.
$warnflags = ""
$CXXFLAGS << " -std=c++17 -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden"
$CXXFLAGS << " #{ENV["CKPT_EXTRA_CXXFLAGS"]}" if ENV["CKPT_EXTRA_CXXFLAGS"]
$LDFLAGS << " #{ENV["CKPT_EXTRA_LDFLAGS"]}" if ENV["CKPT_EXTRA_LDFLAGS"]
if WINDOWS
  # The entry point is the only dllexport, so it is the only export.
  $LDFLAGS << " -static-libgcc -static-libstdc++"
  # Our threads are Windows' own, but a g++ with the POSIX thread model
  # (MSYS2's) ties its libstdc++ to winpthreads, which the driver would add
  # as a DLL after our libraries: take both static here, ahead of it. The
  # win32-threads g++ needs nothing of the kind.
  if `#{RbConfig::CONFIG["CXX"]} -v 2>&1`.match?(/^Thread model: posix/)
    winpthread = "-Wl,--push-state,-Bstatic -lstdc++ -l:libwinpthread.a -Wl,--pop-state"
    $libs << " " << winpthread if try_link("int main(void) { return 0; }", winpthread)
  end
else
  # Hidden visibility does not cover the standard library's template
  # instances; a version script keeps them (and all else) local.
  File.write("checkpoint_core.map", "{ global: Init_checkpoint_core; local: *; };\n")
  File.write("tool.map", "{ global: Init_tool; local: *; };\n")
  $DLDFLAGS << " -Wl,--version-script=checkpoint_core.map" if try_ldflags("-Wl,--version-script=checkpoint_core.map")
end

# Installed as checkpoint_core/checkpoint_core.so under the gem's lib folder;
# lib/checkpoint_core.rb loads it from there (or from a per-Ruby-version
# folder in a binary gem).
create_makefile("checkpoint_core/checkpoint_core")

# The tool's library: linked like the extension from the same objects, with
# its own entry point as the only export (a linker map here, a module
# definition file where mkmf makes one for the extension: Windows), and
# installed beside it.
tool_def = WINDOWS ? "tool-$(arch).def" : ""
File.open("Makefile", "a") do |mk|
  # `gem install` runs a plain `make`: GNU make (4.3 and later read this
  # here) then runs a job a core, at most 8. A -j on the command line or in
  # MAKEFLAGS from outside (rake's, a jobserver's) wins.
  jobs = [Etc.nprocessors, 8].min
  mk.puts "MAKEFLAGS += -j#{jobs}" if jobs > 1 && !ENV["MAKEFLAGS"].to_s.match?(/-j|jobserver/)
  mk.puts <<~MAKE

    TOOL_OBJS = #{tool_objs.join(" ")}
    TOOL_DLLIB = tool.#{RbConfig::CONFIG["DLEXT"]}
    TOOL_DEFFILE = #{tool_def}
    TOOL_DLDFLAGS = #{WINDOWS ? "$(subst $(DEFFILE),$(TOOL_DEFFILE),$(DLDFLAGS))" : "$(subst checkpoint_core.map,tool.map,$(DLDFLAGS))"}
    all: $(TOOL_DLLIB)
    $(TOOL_DLLIB): $(TOOL_DEFFILE) $(TOOL_OBJS) Makefile
    	$(ECHO) linking shared-object checkpoint_core/$(TOOL_DLLIB)
    	-$(Q)$(RM) $(@)
    	$(Q) $(LDSHAREDXX) -o $@ $(TOOL_OBJS) $(LIBPATH) $(TOOL_DLDFLAGS) $(LOCAL_LIBS) $(LIBS)
    install-so: install-tool-so
    install-tool-so: $(TOOL_DLLIB) $(TIMESTAMP_DIR)/.sitearchdir.-.checkpoint_core.time
    	$(INSTALL_PROG) $(TOOL_DLLIB) $(RUBYARCHDIR)
    clean-so::
    	-$(Q)$(RM) $(TOOL_DLLIB) $(TOOL_DEFFILE)
  MAKE
  if WINDOWS
    mk.puts <<~MAKE
      $(TOOL_DEFFILE):
      	$(ECHO) generating $(@)
      	$(Q) (echo EXPORTS && echo Init_tool) > $@
    MAKE
  end
end
