# frozen_string_literal: true

require_relative "test_helper"
require "json"
require "rbconfig"
require "rubygems/package"

# The gem around the extension: the entry file, the signatures, the API
# documentation, and building, installing and depending on the gem offline.
class GemTest < Minitest::Test
  include TempFiles

  SPEC = Gem::Specification.load(File.join(ROOT, "checkpoint_core.gemspec"))
  SO = File.join(EXT_DIR, "checkpoint_core.so")

  # The environment of a plain interpreter: no Bundler or gem settings of a
  # surrounding `bundle exec` or test run.
  def clean_env(extra = {})
    ENV.keys.grep(/\A(BUNDLE_|BUNDLER_|GEM_|RUBYOPT\z|RUBYLIB\z)/).to_h { |k| [k, nil] }
       .merge("HOME" => @tmp, "MAKEFLAGS" => "-j4").merge(extra)
  end

  def ruby_out(env, *args, chdir: @tmp)
    out, status = Open3.capture2e(env, RbConfig.ruby, *args, chdir: chdir)
    assert status.success?, "#{args.inspect}:\n#{out}"
    out
  end

  # Asked of a plain interpreter: under `bundle exec` only the bundle's gems
  # would be found.
  def gem_bin(gem, exe)
    script = "print Gem.bin_path(ARGV[0], ARGV[1]) rescue exit 3"
    out, status = Open3.capture2(clean_env, RbConfig.ruby, "-e", script, gem, exe)
    skip "needs the #{gem} gem" unless status.success?
    out
  end

  def skip_when_sanitized
    skip "builds its own unsanitized extension: run in the plain pass" if ENV["CKPT_SANITIZED"]
  end

  PROBE = <<~'RUBY'
    before = Object.constants
    features = $LOADED_FEATURES.dup
    require "checkpoint_core"
    core = Brenzo::Checkpoint::NativeCore
    puts JSON.generate(
      "new_constants" => (Object.constants - before).sort,
      "loaded" => ($LOADED_FEATURES - features).select { |f| File.basename(f).start_with?("checkpoint_core") },
      "tree" => [Brenzo.constants, Brenzo::Checkpoint.constants, core.constants],
      "methods" => core.singleton_methods.sort.map { |m| [m, core.method(m).arity] },
      "digest" => !defined?(Digest).nil?, "version" => core.version)
  RUBY

  def probe(load_path)
    JSON.parse(ruby_out(clean_env(EXTENSION_ENV), "-I", load_path, "-e", PROBE).lines.last)
  end

  def test_entry_file_loads_the_per_version_library_when_present_and_defines_no_more
    direct = probe(EXT_DIR)
    assert_equal [SO], direct["loaded"]
    assert_equal false, direct["digest"]
    assert_equal [["Checkpoint"], ["NativeCore"], []], direct["tree"]

    lib = File.join(@tmp, "lib")
    FileUtils.mkdir_p(File.join(lib, "checkpoint_core"))
    FileUtils.cp(File.join(ROOT, "lib/checkpoint_core.rb"), lib)
    FileUtils.cp(SO, File.join(lib, "checkpoint_core"))
    plain = probe(lib)
    assert_equal [File.join(lib, "checkpoint_core/checkpoint_core.so"), File.join(lib, "checkpoint_core.rb")].sort,
                 plain["loaded"].sort
    versioned_dir = File.join(lib, "checkpoint_core", RUBY_VERSION[/\A\d+\.\d+/])
    FileUtils.mkdir_p(versioned_dir)
    FileUtils.cp(SO, versioned_dir)
    versioned = probe(lib)
    assert_includes versioned["loaded"], File.join(versioned_dir, "checkpoint_core.so")
    refute_includes versioned["loaded"], File.join(lib, "checkpoint_core/checkpoint_core.so")
    [plain, versioned].each do |result|
      %w[new_constants tree methods digest version].each { |k| assert_equal direct[k], result[k], k }
    end
  end

  def test_signatures_validate_and_match_the_module
    rbs = gem_bin("rbs", "rbs")
    env = clean_env
    ruby_out(env, rbs, "-I", File.join(ROOT, "sig"), "validate", "--silent")
    script = <<~'RUBY'
      require "rbs"
      decls = RBS::Parser.parse_signature(File.read(ARGV[0]))
      find = ->(members, name) { members.find { |d| d.respond_to?(:name) && d.name.to_s == name } }
      mod = find.(find.(find.(decls, "Brenzo").members, "Checkpoint").members, "NativeCore")
      puts JSON.generate(mod.members.map { |m| [m.name, m.kind.to_s, m.types.first.type.required_positionals.size] })
    RUBY
    sigs = JSON.parse(ruby_out(env, "-rjson", "-e", script, File.join(ROOT, "sig/checkpoint_core.rbs")).lines.last)
    expected = NativeCore.singleton_methods.sort.map { |m| [m.to_s, "singleton", NativeCore.method(m).arity] }
    assert_equal expected, sigs.sort
  end

  def test_ri_documents_the_five_methods_and_nothing_else
    rdoc = gem_bin("rdoc", "rdoc")
    ri = gem_bin("rdoc", "ri")
    sources = SPEC.require_paths + SPEC.extensions.map { |e| File.dirname(e) } + SPEC.extra_rdoc_files
    ruby_out(clean_env, rdoc, "--ri", "-q", "-o", path("ri"), *SPEC.rdoc_options, *sources, chdir: ROOT)
    listed = ruby_out(clean_env, ri, "-d", path("ri"), "-l").lines.map(&:chomp)
    assert_equal %w[Brenzo Brenzo::Checkpoint Brenzo::Checkpoint::NativeCore], listed
    {
      "create_delta" => [/create_delta\(base_path, target_path, delta_path\) -> true or false/, /Returns false/,
                         /writes only delta_path/, /JSON::GeneratorError/],
      "apply_delta" => [/apply_delta\(base_path, delta_path, output_path\) -> true or false/, /JSON::ParserError/,
                        /writes only output_path/],
      "geometry_sha256" => [/geometry_sha256\(path\) -> String or nil/, /Returns nil/, /writes nothing/],
      "available?" => [/available\? -> true/],
      "version" => [/version -> String/, /release .*-native-inmemory-ucrt64/],
    }.each do |name, patterns|
      text = ruby_out(clean_env, ri, "-d", path("ri"), "-f", "rdoc", "Brenzo::Checkpoint::NativeCore.#{name}")
             .gsub(%r{</?tt>}, "").gsub(/\s+/, " ")
      patterns.each { |p| assert_match p, text, name }
    end
  end

  def test_gem_readme_is_made_from_readme_and_names_nothing_outside_the_gem
    ruby_out(clean_env, File.join(ROOT, "scripts/gem-readme"), "--check", chdir: ROOT)
    text = File.read(File.join(ROOT, "README.gem.md"))
    assert_match(/^## Using the gem$/, text)
    refute_match(%r{scripts/|\.ci/|bench/|test/}, text)
    assert_includes SPEC.files, "README.gem.md"
    refute_includes SPEC.files, "README.md"
  end

  def test_an_unbuilt_checkout_says_to_compile
    lib = path("lib")
    FileUtils.mkdir_p(lib)
    FileUtils.cp(File.join(ROOT, "lib/checkpoint_core.rb"), lib)
    out, status = Open3.capture2e(clean_env, RbConfig.ruby, "-I", lib, "-e", 'require "checkpoint_core"')
    refute status.success?
    assert_match(/the native extension is not built; .*run `rake compile` there first \(LoadError\)/, out)
  end

  def test_version_has_one_source
    header = File.read(File.join(ROOT, "ext/checkpoint_core/ext/version.h"))
    assert_equal SPEC.version.to_s, header[/^#define CKPT_RELEASE "([^"]+)"/, 1]
    assert_equal "#{SPEC.version}-native-inmemory-ucrt64", NativeCore.version
    require_relative "../../lib/checkpoint_core/version"
    assert_equal SPEC.version.to_s, Brenzo::Checkpoint::VERSION
    assert_match(/^## #{Regexp.escape(SPEC.version.to_s)}$/, File.read(File.join(ROOT, "CHANGELOG.md")).lines.grep(/^## /).first)
  end

  def test_gem_builds_and_installs_offline_and_the_installed_gem_works
    skip_when_sanitized
    # A source install compiles the extension; the Windows leg builds and
    # installs the binary gem instead.
    require_posix("compiling the source gem")
    gem = path("checkpoint_core.gem")
    out = ruby_out(clean_env, "-S", "gem", "build", File.join(ROOT, "checkpoint_core.gemspec"), "-o", gem, chdir: ROOT)
    refute_match(/WARNING|warning:/, out)
    files = Gem::Package.new(gem).spec.files
    assert_includes files, "exe/checkpoint-delta"
    assert_includes files, "ext/checkpoint_core/ext/version.h"
    assert_empty files.grep(%r{\A(?:test|scripts|bench|fuzz|\.ci|build|tmp)/|\.so\z})

    home = path("home")
    env = clean_env("GEM_HOME" => home, "GEM_PATH" => home)
    ruby_out(env, "-S", "gem", "install", "--local", "--document", "ri", gem)
    result = JSON.parse(ruby_out(env, "-e", PROBE).lines.last)
    assert_equal NativeCore.version, result["version"]
    assert_equal false, result["digest"]
    assert_match %r{\A#{Regexp.escape(home)}/.*checkpoint_core\.rb\z}, result["loaded"].find { |f| f.end_with?(".rb") }

    model = write("m.model", ModelBuilder.sample("content" * 50))
    fingerprint = ruby_out(env, File.join(home, "bin/checkpoint-delta"), "fingerprint", model)
    assert_equal "#{NativeCore.geometry_sha256(model)}  #{model}\n", fingerprint
    ri_dir = Dir[File.join(home, "doc/*/ri")].first
    ri = ruby_out(clean_env, gem_bin("rdoc", "ri"), "-d", ri_dir, "-l")
    assert_equal %w[Brenzo Brenzo::Checkpoint Brenzo::Checkpoint::NativeCore], ri.lines.map(&:chomp)
    pages = Dir.chdir(ri_dir) { Dir["**/page-*"] }
    assert_empty pages.grep(/Makefile|\.map|\.o\b|\.log|mkmf|extconf/), "no build artefacts as pages: #{pages.inspect}"
    require_relative "../../lib/checkpoint_core/version"
    assert_includes ruby_out(env, "-S", "gem", "list", "checkpoint_core"), "checkpoint_core (#{Brenzo::Checkpoint::VERSION})"
  end

  def test_rake_compile_and_a_bundler_path_dependency_offline
    skip_when_sanitized
    bundle = gem_bin("bundler", "bundle")
    gem_bin("rake-compiler", "rake-compiler")
    # A checkout without git: the gemspec lists its files by pattern then.
    src = path("src")
    (SPEC.files + %w[Rakefile Gemfile]).each do |f|
      FileUtils.mkdir_p(File.dirname(File.join(src, f)))
      FileUtils.cp(File.join(ROOT, f), File.join(src, f), preserve: true)
    end
    env = clean_env("BUNDLE_GEMFILE" => File.join(src, "Gemfile"))
    ruby_out(env, bundle, "install", "--local", "--quiet", chdir: src)
    ruby_out(env, bundle, "exec", "rake", "compile", chdir: src)
    assert File.exist?(File.join(src, "lib/checkpoint_core/checkpoint_core.so"))

    app = path("app")
    FileUtils.mkdir_p(app)
    File.write(File.join(app, "Gemfile"), %(source "https://rubygems.org"\ngem "checkpoint_core", path: #{src.dump}\n))
    env = clean_env("BUNDLE_GEMFILE" => File.join(app, "Gemfile"))
    ruby_out(env, bundle, "install", "--local", "--quiet", chdir: app)
    out = ruby_out(env, bundle, "exec", "ruby", "-e", PROBE, chdir: app)
    result = JSON.parse(out.lines.last)
    assert_equal NativeCore.version, result["version"]
    assert_includes result["loaded"], File.join(src, "lib/checkpoint_core/checkpoint_core.so")
    assert File.exist?(File.join(src, "lib/checkpoint_core/tool.so")), "rake compile builds the tool's library too"
    require_relative "../../lib/checkpoint_core/version"
    assert_equal "checkpoint-delta #{Brenzo::Checkpoint::VERSION} (#{NativeCore.version})\n",
                 ruby_out(env, bundle, "exec", "checkpoint-delta", "--version", chdir: app)
  end
end
