# frozen_string_literal: true

require_relative "test_helper"

# File behaviour through the three working methods that differs in how each
# platform names and locks files; run on Linux and, under wine, on Windows.
class FileSemanticsTest < Minitest::Test
  include TempFiles

  CONTENT = (0...3000).map { |i| [i, i * 7].pack("VV") }.join.freeze

  def setup
    super
    @base_bytes = ModelBuilder.sample(CONTENT)
    @target_bytes = ModelBuilder.sample(CONTENT.reverse, {"meta.json" => '{"units":"cm"}'})
  end

  def test_non_ascii_folder_round_trip
    dir = path("Modèle")
    Dir.mkdir(dir)
    base = File.join(dir, "base.model")
    target = File.join(dir, "ébauche.model")
    File.binwrite(base, @base_bytes)
    File.binwrite(target, @target_bytes)
    delta = File.join(dir, "d.delta")
    out = File.join(dir, "rebuilt.model")
    assert NativeCore.create_delta(base, target, delta)
    assert NativeCore.apply_delta(base, delta, out)
    assert_equal NativeCore.geometry_sha256(target), NativeCore.geometry_sha256(out)
    refute_nil NativeCore.geometry_sha256(target)
    assert_equal %w[base.model d.delta rebuilt.model ébauche.model], Dir.children(dir).map { |n| n.encode("UTF-8") }.sort
  end

  # Each ill-formed sequence in a name becomes U+FFFD on disk, on Windows by
  # the system's converter and elsewhere by the platform layer's own.
  def test_ill_formed_utf8_names
    base = write("base.model", @base_bytes)
    target = write("target.model", @target_bytes)
    bad = path("d\xFF\xFE.delta").b
    on_disk = path("d\u{FFFD}\u{FFFD}.delta")
    assert NativeCore.create_delta(base, target, bad)
    assert File.file?(on_disk), "the delta under the platform's form of the name"
    assert NativeCore.apply_delta(base, bad, path("out.model"))
    assert_equal NativeCore.geometry_sha256(target), NativeCore.geometry_sha256(path("out.model"))

    model = path("m\xC3.model").b
    File.binwrite(path("m\u{FFFD}.model"), @target_bytes)
    assert_equal NativeCore.geometry_sha256(target), NativeCore.geometry_sha256(model)
    assert_empty leftovers
  end

  # Windows refuses to replace or remove a file that another handle holds
  # open (without delete sharing, as Ruby opens files): the call fails and
  # the target keeps its old bytes. POSIX replaces it. Either way no
  # temporary file stays behind.
  def test_target_held_open_by_another_handle
    base = write("base.model", @base_bytes)
    target = write("target.model", @target_bytes)
    out = write("out.model", "old content")
    File.open(out, "rb") do |held|
      result = NativeCore.apply_delta(base, create_delta(base, target), out)
      assert_equal !windows?, result
      if result
        assert_equal NativeCore.geometry_sha256(target), NativeCore.geometry_sha256(out)
      else
        assert_equal "old content", File.binread(out)
      end
      assert_equal "old", held.read(3), "the open handle still reads"
    end
    assert_equal [], leftovers
  end

  # A file already named like the first temporary name is neither truncated
  # nor replaced: the write takes another name. The first name is known in a
  # fresh interpreter, since the C runtime's generator is never seeded.
  def test_existing_temporary_name_is_left_alone
    first = {"x64-mingw-ucrt" => 41, "x86_64-linux" => 89_383, "x86_64-linux-gnu" => 89_383}[RUBY_PLATFORM]
    skip "first rand() value of this C library not known" unless first
    base = write("base.model", @base_bytes)
    target = write("target.model", @target_bytes)
    delta = path("d.delta")
    taken = write("d.delta.tmp.#{first}", "someone else's")
    script = <<~RUBY
      $LOAD_PATH.unshift(#{EXT_DIR.dump})
      require "checkpoint_core"
      print Brenzo::Checkpoint::NativeCore.create_delta(#{base.dump}, #{target.dump}, #{delta.dump})
    RUBY
    out, status = run_ruby_script(script)
    assert status.success?, out
    assert_equal "true", out.lines.last.to_s.chomp
    assert_equal "someone else's", File.binread(taken)
    assert_equal "NEV2", File.binread(delta, 4)
    assert_equal [File.basename(taken)], leftovers
  end

  private

  def create_delta(base, target)
    assert NativeCore.create_delta(base, target, path("d.delta"))
    path("d.delta")
  end
end
