# frozen_string_literal: true

require_relative "test_helper"
require "json"

# Inputs sized to hurt: forged manifests of tiny values are refused before
# the interpreter parses them, while the largest real manifest still goes
# through; targets whose delta could not be applied are refused when the
# delta is made; path Strings changed while the JSON library runs do not
# change the paths used.
class BoundsTest < Minitest::Test
  include TempFiles

  CONTENT = (0...3000).map { |i| [i, i * 7].pack("VV") }.join.freeze

  # Lets a test run code inside JSON.generate / JSON.parse, where the
  # interpreter may switch threads, for the length of a block.
  module JsonHook
    class << self
      attr_accessor :hook
    end

    def generate(*args, **opts)
      JsonHook.hook&.call
      super
    end

    def parse(*args, **opts)
      JsonHook.hook&.call
      super
    end
  end
  JSON.singleton_class.prepend(JsonHook)

  def with_json_hook(hook)
    JsonHook.hook = hook
    yield
  ensure
    JsonHook.hook = nil
  end

  def setup
    super
    @base = write("base.model", ModelBuilder.model_file([{name: "model.dat", data: CONTENT},
                                                          {name: "a.txt", data: "alpha"},
                                                          {name: "b.txt", data: "beta"}]))
  end

  # Entry names of a model file, from its central directory.
  def names_in(file)
    bytes = File.binread(file)
    count, size, offset = bytes[-22, 22].unpack("x10vVV")
    pos = 69 + offset
    Array.new(count) do
      n, e, c = bytes[pos + 28, 6].unpack("vvv")
      name = bytes[pos + 46, n]
      pos += 46 + n + e + c
      name
    end.tap { assert_equal 69 + offset + size, pos }
  end

  def frame
    @frame ||= begin
      target = write("t.model", ModelBuilder.model_file([{name: "model.dat", data: CONTENT.reverse}]))
      assert NativeCore.create_delta(@base, target, path("t.delta"))
      d = File.binread(path("t.delta"))
      d[8 + d[4, 4].unpack1("V")..]
    end
  end

  def delta_with(packed_manifest)
    write("forged.delta", "NEV2".b + [packed_manifest.bytesize].pack("V") + packed_manifest + frame)
  end

  def apply(delta)
    NativeCore.apply_delta(@base, delta, path("out.model"))
  end

  # `count` tiny values in "order", deflated piece by piece so that the
  # text itself need not exist at once.
  def tiny_values(item, count)
    z = Zlib::Deflate.new(9)
    out = z.deflate('{"order":[')
    chunk = "#{item}," * 100_000
    (count / 100_000).times { out << z.deflate(chunk) }
    out << z.deflate("#{item}]}") << z.finish
  end

  # Run in another interpreter, limited to 1.5 GiB of address space where
  # the platform and the build allow it (the sanitizer reserves terabytes of
  # it), so that a regression fails there instead of taking the machine's
  # memory: parsed, the first of these texts took over 5 GB.
  def test_forged_manifests_of_tiny_values_give_false_before_parsing
    cases = {
      "190 KB of strings (200 MB of text)" => tiny_values('"a"', 50_000_000),
      "numbers" => tiny_values("1", 1_200_000),
      "empty objects" => tiny_values("{}", 1_200_000),
      "values hidden from a count by a quote in a comment" =>
        Zlib::Deflate.deflate('{"order":/*"*/[' + "1," * 1_200_000 + '1]/*"*/}'),
      "nesting beyond the parser's own limit" => Zlib::Deflate.deflate("[" * 101 + "]" * 101),
    }
    deltas = cases.each_with_index.map do |(_, packed), i|
      File.rename(delta_with(packed), path("forged#{i}.delta"))
      path("forged#{i}.delta")
    end
    limit = !windows? && !ENV["CKPT_SANITIZED"] && Process.const_defined?(:RLIMIT_AS)
    script = <<~RUBY
      Process.setrlimit(Process::RLIMIT_AS, 1536 << 20) if #{limit}
      $LOAD_PATH.unshift(#{EXT_DIR.dump})
      require "checkpoint_core"
      parsed = 0
      JSON.singleton_class.prepend(Module.new { define_method(:parse) { |*a, **o| parsed += 1; super(*a, **o) } })
      #{deltas.inspect}.each do |d|
        r = Brenzo::Checkpoint::NativeCore.apply_delta(#{@base.dump}, d, #{path("out.model").dump})
        puts "\#{r.inspect} \#{File.exist?(#{path("out.model").dump})}"
      end
      puts "parsed \#{parsed}"
    RUBY
    out, status = run_ruby_script(script)
    assert status.success?, out
    assert_equal ["false false"] * cases.size + ["parsed 0"], out.lines.map(&:chomp).last(cases.size + 1)
    assert_empty leftovers
  end

  # 65535 entries, the most an archive can count, every one carried: the
  # manifest holds about as many values as any real one can.
  def test_the_largest_real_manifest_still_applies
    entries = [{name: "model.dat", data: CONTENT.reverse}]
    65_534.times { |i| entries << {name: "e#{i}", data: i.to_s, method: 0} }
    target = write("big.model", ModelBuilder.model_file(entries))
    assert_equal true, NativeCore.create_delta(@base, target, path("big.delta"))
    assert_equal true, apply(path("big.delta"))
    assert_equal names_in(target), names_in(path("out.model"))
    assert_equal NativeCore.geometry_sha256(target), NativeCore.geometry_sha256(path("out.model"))
  end

  # These deltas were written (true) but could never be applied.
  def test_targets_apply_could_not_rebuild_give_false_and_no_delta
    zero_base = write("zero.model", ModelBuilder.model_file([{name: "model.dat", data: CONTENT},
                                                             {name: "z\0", data: "same"}]))
    many = [{name: "model.dat", data: CONTENT}] + Array.new(65_535) { |i| {name: "e#{i}", method: 0} }
    cases = {
      "more entries than an archive can count" => [@base, many],
      "a zero byte in a new entry's name" => [@base, [{name: "model.dat", data: CONTENT}, {name: "x\0y", data: "x"}]],
      # unchanged, so the name is only in "order"
      "a zero byte in an unchanged entry's name" => [zero_base, [{name: "z\0", data: "same"},
                                                                 {name: "model.dat", data: CONTENT.reverse}]],
    }
    cases.each do |label, (base, entries)|
      target = write("target.model", ModelBuilder.model_file(entries))
      assert_equal false, NativeCore.create_delta(base, target, path("d.delta")), label
      refute File.exist?(path("d.delta")), label
      assert_empty leftovers, label
    end
  end

  # A non-String in the middle of "order" is skipped: the names after it
  # are kept (stopping there would lose them, "model.dat" being appended
  # anyway).
  def test_order_skips_a_non_string_and_keeps_the_names_after_it
    text = JSON.generate({"order" => ["model.dat", 5, nil, "b.txt", "a.txt"]})
    assert_equal true, apply(delta_with(Zlib::Deflate.deflate(text)))
    assert_equal %w[model.dat b.txt a.txt], names_in(path("out.model"))
  end

  # Overwrites the bytes of `name` inside `str` where they stand (same
  # buffer), or replaces the whole String (a new buffer, the old one freed).
  def change_path(str, name, in_place:)
    return str.replace(path("elsewhere-" + "x" * 200)) unless in_place

    at = str.index(name)
    name.upcase.bytes.each_with_index { |b, i| str.setbyte(at + i, b) }
  end

  # The paths are the Strings' bytes when the call began, whatever the
  # JSON library's run (where other threads may run) does to the Strings.
  def test_path_strings_changed_during_the_json_step_do_not_move_the_output
    target = write("target.model", ModelBuilder.model_file([{name: "a.txt", data: "changed"},
                                                             {name: "model.dat", data: CONTENT.reverse}]))
    [true, false].each do |in_place|
      delta = +path("made.delta")
      with_json_hook(-> { change_path(delta, "made", in_place: in_place) }) do
        assert_equal true, NativeCore.create_delta(+@base, +target, delta)
      end
      output = +path("rebuilt.model")
      with_json_hook(-> { change_path(output, "rebuilt", in_place: in_place) }) do
        assert_equal true, NativeCore.apply_delta(+@base, +path("made.delta"), output)
      end
      assert_equal names_in(target), names_in(path("rebuilt.model"))
      assert_equal %w[base.model made.delta rebuilt.model target.model], Dir.children(@tmp).sort
      FileUtils.rm_f([path("made.delta"), path("rebuilt.model")])
    end
  end

  def test_loading_the_extension_loads_json
    script = <<~RUBY
      before = defined?(JSON) ? "loaded" : "not loaded"
      $LOAD_PATH.unshift(#{EXT_DIR.dump})
      require "checkpoint_core"
      puts before, (defined?(JSON::ParserError) ? "loaded" : "not loaded")
    RUBY
    out, status = run_ruby_script(script)
    assert status.success?, out
    assert_equal ["not loaded", "loaded"], out.lines.map(&:chomp).last(2)
  end
end
