# frozen_string_literal: true

# The version has one source, the extension's version header, which also
# makes the string that NativeCore.version returns; Brenzo::Checkpoint::
# VERSION (lib/checkpoint_core/version.rb) reads it from there too. Read
# here rather than required, so that loading the gemspec (Bundler does)
# defines nothing.
version_header = File.read(File.join(__dir__, "ext/checkpoint_core/ext/version.h"))
release = version_header[/^#define CKPT_RELEASE "([^"]+)"/, 1] or
  raise "ext/checkpoint_core/ext/version.h: no CKPT_RELEASE"

# The files that a checkout tracks; outside a git checkout (an unpacked gem,
# a source tarball) whatever is there, narrowed to the same set below.
candidates = Dir.chdir(__dir__) do
  listed = IO.popen(%w[git ls-files -z], err: File::NULL, &:read) if File.exist?(".git")
  next listed.split("\0") if listed && $?.success? && !listed.empty?

  Dir.glob("**/*", File::FNM_DOTMATCH).select { |f| File.file?(f) }
rescue SystemCallError # no git on PATH
  Dir.glob("**/*", File::FNM_DOTMATCH).select { |f| File.file?(f) }
end
packaged = candidates.select do |f|
  f.match?(%r{\A(?:lib|exe|sig)/}) && !f.match?(/\.(?:so|bundle|dll)\z/) ||
    f.match?(%r{\Aext/checkpoint_core/.+\.(?:rb|cpp|h)\z}) && !f.end_with?("/extconf.h") ||
    %w[README.gem.md CHANGELOG.md checkpoint_core.gemspec .yardopts].include?(f)
end

Gem::Specification.new do |spec|
  spec.name = "checkpoint_core"
  spec.version = release
  spec.summary = "Compact deltas, rebuilds and fingerprints of saved model files"
  spec.description = <<~TEXT
    Native extension that stores a saved model file (a 69-byte preamble and a
    ZIP archive holding model.dat) as a small delta against a base file,
    rebuilds it later, and fingerprints the model content. Comes with the
    checkpoint-delta tool, which creates, applies and inspects deltas and
    tells why a call failed.
  TEXT
  spec.authors = ["checkpoint_core developers"]
  spec.license = "Nonstandard"
  spec.homepage = "https://brenzo.example/checkpoint_core"
  spec.metadata = {
    "homepage_uri" => spec.homepage,
    "source_code_uri" => "https://brenzo.example/checkpoint_core/source",
    "changelog_uri" => "https://brenzo.example/checkpoint_core/source/CHANGELOG.md",
    # RubyInstaller installs these MSYS2 packages before a source build.
    "msys2_mingw_dependencies" => "zstd zlib",
  }
  spec.required_ruby_version = ">= 3.1"

  spec.files = packaged.sort
  spec.bindir = "exe"
  spec.executables = ["checkpoint-delta"]
  spec.extensions = ["ext/checkpoint_core/extconf.rb"]
  spec.require_paths = ["lib"]

  spec.extra_rdoc_files = ["README.gem.md", "CHANGELOG.md"]
  # README.md speaks of the checkout (scripts/gem-readme makes this one from
  # it). Neither the build script nor the tool's internals are API: ri shows
  # the extension's module only.
  # Build artefacts that land beside the sources on install (Makefile,
  # linker maps, objects, logs) are no documentation either.
  spec.rdoc_options = ["--main", "README.gem.md", "--exclude", "extconf\\.rb", "--exclude", "lib/checkpoint_delta/",
                       "--exclude", "ext/tool/",
                       "--exclude", "Makefile|\\.map\\z|\\.o\\z|\\.log\\z|\\.out\\z|\\.time\\z|extconf\\.h\\z"]
end
