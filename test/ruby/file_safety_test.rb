# frozen_string_literal: true

require_relative "test_helper"

# No call overwrites one of its own inputs, and only regular files are
# replaced. An output that names an input (however it is spelled or reached)
# once replaced that input: a delta written over its base made every other
# delta against that base useless, create_delta(x, x, x) destroyed the model.
# Now each such call is false and touches nothing.
class FileSafetyTest < Minitest::Test
  include TempFiles

  def setup
    super
    @base = write("base.model", ModelBuilder.sample("base geometry " * 400))
    @target = write("target.model", ModelBuilder.sample("base geometry " * 300 + "new part " * 80))
    @delta = path("d.delta")
    assert NativeCore.create_delta(@base, @target, @delta)
  end

  # Every name in the folder with what it holds and which file it is, so
  # that a replacement shows even when the bytes came out the same.
  def snapshot
    Dir.children(@tmp).sort.to_h do |n|
      st = File.lstat(path(n))
      [n, [st.ftype, st.ino, st.file? ? File.binread(path(n)) : nil]]
    end
  end

  def assert_refused(name)
    before = snapshot
    result = yield
    assert_equal false, result, name
    assert_equal before, snapshot, "#{name}: every file as it was, nothing added"
    assert_empty leftovers, name
  end

  def test_an_output_naming_an_input_is_refused
    File.link(@base, path("base-hard"))
    File.link(@delta, path("delta-hard"))
    cases = {
      "delta over base" => -> { NativeCore.create_delta(@base, @target, @base) },
      "delta over target" => -> { NativeCore.create_delta(@base, @target, @target) },
      "one file for all three" => -> { NativeCore.create_delta(@target, @target, @target) },
      "rebuilt over base" => -> { NativeCore.apply_delta(@base, @delta, @base) },
      "rebuilt over delta" => -> { NativeCore.apply_delta(@base, @delta, @delta) },
      "dot segment" => -> { NativeCore.create_delta(@base, @target, File.join(@tmp, ".", "base.model")) },
      "relative against absolute" => -> { Dir.chdir(@tmp) { NativeCore.apply_delta(@base, "d.delta", "./d.delta") } },
      "./x against x" => -> { Dir.chdir(@tmp) { NativeCore.apply_delta("./base.model", "d.delta", "base.model") } },
      "hard link to base" => -> { NativeCore.create_delta(@base, @target, path("base-hard")) },
      "hard link to delta" => -> { NativeCore.apply_delta(@base, @delta, path("delta-hard")) },
    }
    if windows?
      cases["letter case"] = -> { NativeCore.apply_delta(@base, @delta, path("BASE.MODEL")) }
    end
    cases.each { |name, call| assert_refused(name, &call) }

    # Distinct outputs still work, also when base and target are one file.
    assert NativeCore.create_delta(@target, @target, path("self.delta"))
    assert NativeCore.apply_delta(@target, path("self.delta"), path("out.model"))
    assert_equal NativeCore.geometry_sha256(@target), NativeCore.geometry_sha256(path("out.model"))
  end

  def test_links_lead_to_the_input_they_name
    require_posix("symbolic links")
    File.symlink(@base, path("base-link"))
    File.symlink(@tmp, path("again"))
    {
      "link to base" => -> { NativeCore.apply_delta(@base, @delta, path("base-link")) },
      "linked folder" => -> { NativeCore.create_delta(@base, @target, path("again/target.model")) },
      "link as the input" => -> { NativeCore.create_delta(path("base-link"), @target, @base) },
    }.each { |name, call| assert_refused(name, &call) }
  end

  # A folder, FIFO or other non-file output is left alone; a FIFO given as
  # an input is not read (an open for reading would wait for a writer).
  def test_only_regular_files_are_replaced_or_read
    Dir.mkdir(path("folder"))
    cases = {"folder output" => -> { NativeCore.apply_delta(@base, @delta, path("folder")) }}
    unless windows?
      File.mkfifo(path("fifo"))
      cases["fifo output"] = -> { NativeCore.apply_delta(@base, @delta, path("fifo")) }
      cases["fifo delta output"] = -> { NativeCore.create_delta(@base, @target, path("fifo")) }
      cases["fifo input"] = -> { NativeCore.create_delta(@base, path("fifo"), path("x.delta")) }
      cases["fifo delta input"] = -> { NativeCore.apply_delta(@base, path("fifo"), path("x.model")) }
    end
    cases.each { |name, call| assert_refused(name, &call) }
  end

  def test_a_replaced_output_keeps_its_permission_bits
    require_posix("permission bits")
    out = write("out.model", "old")
    File.chmod(0o600, out)
    assert NativeCore.apply_delta(@base, @delta, out)
    assert_equal NativeCore.geometry_sha256(@target), NativeCore.geometry_sha256(out)
    assert_equal 0o600, File.stat(out).mode & 0o7777
  end
end
