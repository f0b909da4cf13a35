# frozen_string_literal: true

require_relative "test_helper"
require_relative "delta_test"
require "json"
require "rbconfig"

# The checkpoint-delta tool, run as a separate process on the extension
# under test, as a user runs it.
module ToolRunner
  TOOL = File.join(ROOT, "exe/checkpoint-delta")

  Run = Struct.new(:out, :err, :status) do
    def code = status.exitstatus
  end

  # Without RubyGems, which the tool does not need and which costs most of
  # an interpreter's start; the installed tool is run with it in GemTest.
  def tool(*args)
    out, err, status = Open3.capture3(EXTENSION_ENV, RbConfig.ruby, "--disable-gems", "-I", EXT_DIR, TOOL, *args, chdir: @tmp)
    Run.new(out, err, status)
  end

  # A failure is one line on stderr, never a backtrace.
  def assert_one_line_failure(run, label, code: 1)
    assert_equal code, run.code, "#{label}: exit status (stderr: #{run.err})"
    assert_equal 1, run.err.lines.size, "#{label}: one line on stderr, got #{run.err.inspect}"
    assert_match(/\Acheckpoint-delta: /, run.err, label)
    refute_match(/\.rb:\d+:in /, run.err, label)
  end
end

class CliTest < Minitest::Test
  include TempFiles
  include DeltaFixtures
  include ToolRunner

  def setup
    super
    make_base_target_delta
  end

  def test_create_apply_fingerprint_round_trip
    run = tool("create", "--verbose", @base, @target, path("t.delta"))
    assert_equal 0, run.code, run.err
    assert_empty run.out
    assert_match(/^delta +.*t\.delta: \d+ bytes \(\d+\.\d+% of the target\)$/, run.err)
    assert_match(/^create_delta: \d+\.\d{3} s$/, run.err)
    assert_equal @delta.bytesize, File.size(path("t.delta"))

    run = tool("apply", @base, path("t.delta"), path("out.model"))
    assert_equal [0, "", ""], [run.code, run.out, run.err]
    assert_equal File.binread(@target), File.binread(path("out.model"))

    run = tool("fingerprint", "-v", @target, path("out.model"))
    assert_equal 0, run.code, run.err
    digest = NativeCore.geometry_sha256(@target)
    assert_equal ["#{digest}  #{@target}\n", "#{digest}  #{path("out.model")}\n"], run.out.lines
    assert_match(/target\.model: \d+ bytes.*, \d+\.\d{3} s$/, run.err)

    run = tool("fingerprint", @base, path("d.delta"), @target)
    assert_equal 1, run.code
    assert_equal [@base, @target], run.out.lines.map { |l| l.split("  ", 2).last.chomp }
    assert_equal ["checkpoint-delta: no fingerprint: model #{path("d.delta")}: is not a model file: " \
                  "no ZIP end record after the 69-byte preamble\n"], run.err.lines
  end

  def test_info_shows_container_manifest_and_frame_header
    run = tool("info", "--json", path("d.delta"))
    assert_equal 0, run.code, run.err
    info = JSON.parse(run.out)
    assert_equal({"magic" => "NEV2", "manifest_length" => @m, "frame_offset" => 8 + @m,
                  "frame_length" => @frame.bytesize}, info["container"])
    manifest = JSON.parse(@text)
    m = info["manifest"]
    assert_equal @text.bytesize, m["text_length"]
    assert_equal [%w[meta.json carried], %w[model.dat frame], %w[thumb.png base], %w[new/extra.bin carried]],
                 m["order"].map { |e| e.values_at("name", "source") }
    extra = m["carried"].find { |e| e["name"] == "new/extra.bin" }
    source = manifest["files"]["new/extra.bin"]
    assert_equal({"name" => "new/extra.bin", "in_order" => true, "method" => 8, "crc32" => source["c"],
                  "compressed_size" => source["s"], "uncompressed_size" => 100,
                  "local_header_length" => source["hdr_l"].unpack1("m0").bytesize,
                  "central_header_length" => source["hdr_c"].unpack1("m0").bytesize,
                  "data_length" => source["s"]}, extra)
    assert_equal File.binread(@target)[0, 69].unpack1("H*"), m["preamble"]["hex"]
    frame = info["frame"]
    assert_equal target_records.join.bytesize, frame["content_size"]
    assert_equal true, frame["checksum"]
    assert_equal 0, frame["dictionary_id"]
    assert_operator frame["blocks"], :>=, 2
    assert_operator frame["window_size"], :>=, frame["content_size"]

    text = tool("info", path("d.delta"))
    assert_equal 0, text.code
    assert_match(/^  manifest length  #{@m} bytes at offset 8$/, text.out)
    assert_match(%r{^    new/extra\.bin +carried: method 8, crc [0-9a-f]{8}, stored \d+ bytes, 100 uncompressed}, text.out)
    assert_match(/^    thumb\.png +from the base$/, text.out)
    assert_match(/^  preamble +69 bytes: 43 4B 50 54 01/, text.out)
    assert_match(/^  content size +#{target_records.join.bytesize} bytes/, text.out)
    assert_match(/^  checksum +yes/, text.out)
  end

  def test_info_on_lenient_manifests_and_foreign_frames
    require_tools("zstd")
    File.binwrite(path("base.content"), base_records.join)
    File.binwrite(path("target.content"), target_records.join)
    # A frame with no content size and no checksum, which the reader accepts.
    frame, status = Open3.capture2("zstd", "-q", "-c", "--no-content-size", "--no-check", "--patch-from=base.content",
                                   "target.content", chdir: @tmp, binmode: true, err: File::NULL)
    assert status.success?
    cases = {
      "no manifest" => [nil, /^manifest +none \(length 0\)/, nil],
      "an array" => ["[1,2]", /not a JSON object \(array\): ignored/, {"object" => false}],
      "no order, no h69" => ['{"files":{}}', /order +none: the base's order.*\n  preamble +none/, {"order" => []}],
    }
    cases.each do |label, (text, pattern, json)|
      write("x.delta", delta_bytes(text, frame))
      run = tool("info", "x.delta")
      assert_equal 0, run.code, "#{label}: #{run.err}"
      assert_match pattern, run.out, label
      assert_match(/^  content size +not stated in the header$/, run.out, label)
      assert_match(/^  checksum +no$/, run.out, label)
      info = JSON.parse(tool("info", "--json", "x.delta").out)
      json ? json.each { |k, v| assert_equal v, info["manifest"][k], label } : assert_nil(info["manifest"], label)
      assert_nil info["frame"]["content_size"], label
    end
  end

  def test_every_command_names_a_bad_file_in_one_line
    require_posix("a FIFO")
    good = @base
    File.mkfifo(path("fifo"))
    bad = {
      "missing" => [path("missing"), /: no such file$/],
      "empty" => [write("empty", ""), /: is empty$/],
      "truncated" => [write("cut", @delta[0, @delta.bytesize / 2]), /does not fill the rest of the file|is not a model file/],
      "random" => [write("random", Random.new(5).bytes(3000)), /is not a delta|is not a model file/],
      "a folder" => [@tmp, /: is a folder, not a file$/],
      "a FIFO" => [path("fifo"), /: is not a regular file$/],
    }
    bad.each do |label, (file, pattern)|
      [["create", file, good, "o"], ["create", good, file, "o"], ["apply", file, path("d.delta"), "o"],
       ["apply", good, file, "o"], ["fingerprint", file], ["info", file]].each do |args|
        run = tool(*args)
        assert_one_line_failure(run, "#{label}: #{args.first}")
        assert_match pattern, run.err, "#{label}: #{args.inspect}"
        refute File.exist?(path("o")), "#{label}: #{args.inspect}"
      end
      run = tool("diagnose", "apply", good, file, "o")
      assert_equal [1, ""], [run.code, run.err], label
      assert_equal 1, run.out.lines.size, label
    end
  end

  def test_unreadable_file
    require_posix("permission bits")
    file = write("locked", @delta)
    File.chmod(0, file)
    skip "this user reads files without read permission" if File.readable?(file)
    run = tool("info", file)
    assert_one_line_failure(run, "unreadable")
    assert_match(/: cannot be read \(Permission denied\)$/, run.err)
  end

  def test_usage_errors_and_help
    [[], ["frobnicate"], ["create", "a", "b"], ["apply", "--bogus", "a", "b", "c"], ["info"],
     ["fingerprint"], ["diagnose"], ["diagnose", "info", "x"], ["diagnose", "apply", "a"],
     ["help", "nope"]].each do |args|
      run = tool(*args)
      assert_equal 2, run.code, args.inspect
      assert_empty run.out, args.inspect
      refute_match(/\.rb:\d+:in /, run.err, args.inspect)
      refute_empty run.err, args.inspect
    end
    %w[create apply fingerprint info diagnose].each do |command|
      [[command, "--help"], ["help", command]].each do |args|
        run = tool(*args)
        assert_equal [0, ""], [run.code, run.err], args.inspect
        assert_match(/\AUsage: checkpoint-delta #{command} /, run.out, args.inspect)
        assert_match(/^Options:\n +-h, --help/, run.out, args.inspect)
      end
    end
    run = tool("--help")
    assert_equal 0, run.code
    %w[create apply fingerprint info diagnose].each { |c| assert_match(/^  #{c} /, run.out) }
    assert_equal ["checkpoint-delta #{NativeCore.version}\n"], tool("--version").out.lines
  end
end

# Each condition that makes a call fail, built as the delta and surface tests
# build them: the call really fails, and diagnose names that condition.
class DiagnoseTest < Minitest::Test
  include TempFiles
  include DeltaFixtures
  include ToolRunner

  def setup
    super
    make_base_target_delta
  end

  # A model file whose model.dat says it stores more than the file holds.
  def overlong_model
    bytes = ModelBuilder.model_file([{name: "model.dat", data: "x" * 200, method: 0}])
    central = bytes.index("PK\x01\x02".b)
    bytes[central + 20, 4] = [5000].pack("V")
    bytes
  end

  def diagnosis(*args)
    run = tool("diagnose", *args)
    assert_empty run.err, args.inspect
    assert_equal 1, run.out.lines.size, "#{args.inspect}: #{run.out}"
    [run.code, run.out.chomp]
  end

  def test_create_conditions
    model_files = {
      "no model.dat" => [ModelBuilder.model_file([{name: "Model.dat", data: "x"}, {name: "dir/model.dat", data: "x"}]),
                         /: has no model\.dat entry \(its entries: Model\.dat, dir\/model\.dat\)$/],
      "90 bytes" => ["P" * 90, /: is not a model file: 90 bytes, fewer than the 91/],
      "no end record" => [ModelBuilder.sample("m" * 50).sub("PK\x05\x06".b, "XXXX"), /: is not a model file: no ZIP end record/],
      "undecodable" => [ModelBuilder.model_file([{name: "model.dat", data: "x" * 100, stored: "\xff" * 50}]),
                        /: model\.dat's deflate data does not decode$/],
      "data past the end" => [overlong_model, /: model\.dat's stored data \(5000 bytes\) does not lie within the file$/],
    }
    cases = {
      "missing base" => [[path("none"), @target, path("o")], /\Abase .*none: no such file\z/],
      "empty target" => [[@base, write("empty", ""), path("o")], /\Atarget .*empty: is empty\z/],
      "folder as base" => [[@tmp, @target, path("o")], /\Abase .*: is a folder, not a file\z/],
      "missing output folder" => [[@base, @target, path("no/such/dir/out")], /\Adelta .*out: its folder .*dir does not exist\z/],
      "output is a folder" => [[@base, @target, @tmp], /\Adelta .*: is a folder\z/],
      # reading both comes before indexing either
      "missing target after a bad base" => [[write("bad", "P" * 90), path("none"), path("o")], /\Atarget .*none: no such file\z/],
    }
    model_files.each do |label, (bytes, pattern)|
      file = write(label.tr(" ", "_"), bytes)
      cases["base: #{label}"] = [[file, @target, path("o")], /\Abase #{Regexp.escape(file)}#{pattern.source}/]
      cases["target: #{label}"] = [[@base, file, path("o")], /\Atarget #{Regexp.escape(file)}#{pattern.source}/]
    end
    cases.each do |label, (args, pattern)|
      assert_equal false, NativeCore.create_delta(*args), label
      code, line = diagnosis("create", *args)
      assert_equal 1, code, label
      assert_match pattern, line, label
    end
    run = tool("create", *cases["missing base"].first)
    assert_one_line_failure(run, "create")
    assert_equal "checkpoint-delta: create failed: base #{path("none")}: no such file\n", run.err

    bad_name = write("badname", ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "bad\xFF.bin".b, data: "x"}]))
    assert_raises(JSON::GeneratorError) { NativeCore.create_delta(@base, bad_name, path("o")) }
    assert_match(/\Atarget .*: the entry name bad\\xFF\.bin is not valid UTF-8/, diagnosis("create", @base, bad_name, path("o")).last)
    assert_one_line_failure(tool("create", @base, bad_name, path("o")), "generator error")

    assert_equal [0, "no condition fails: create should succeed with these arguments"],
                 diagnosis("create", @base, @target, path("o"))
  end

  def test_apply_conditions
    other_base = write("other.model", ModelBuilder.model_file([{name: "model.dat", data: target_records.rotate(700).join}]))
    assert NativeCore.create_delta(other_base, @target, path("other.delta"))
    rng = Random.new(3)
    wrong_checksum = @delta.dup.tap { |d| d.setbyte(d.bytesize - 1, d.getbyte(d.bytesize - 1) ^ 0xFF) }
    no_c = JSON.parse(@text).tap { |h| h["files"]["meta.json"].delete("c") }
    deltas = {
      "7 bytes" => [@delta[0, 7], /: is 7 bytes, shorter than the 8-byte header of a delta\z/],
      "wrong magic" => ["NEV1" + @delta[4..], /: is not a delta: it begins with 4E 45 56 31 "NEV1", not 4E 45 56 32 "NEV2"\z/],
      "random bytes" => [rng.bytes(4096), /: is not a delta: it begins with /],
      "length past the end" => ["NEV2" + [@delta.bytesize].pack("V") + @delta[8..],
                                /: damaged manifest: its length field says #{@delta.bytesize} bytes, but only #{@delta.bytesize - 8} follow/],
      "bad manifest stream" => ["NEV2" + [10].pack("V") + "\x01" * 10 + @frame, /: damaged manifest: its 10 bytes are no complete zlib stream\z/],
      "manifest not JSON" => [delta_bytes("{order", @frame), /: damaged manifest: it is not JSON/],
      "entry without c" => [delta_bytes(JSON.generate(no_c), @frame), /: damaged manifest: the carried entry meta\.json lacks "c"/],
      "random after a valid header" => ["NEV2" + [0].pack("V") + rng.bytes(500),
                                        /: damaged model frame header: it does not begin with the Zstandard magic/],
      "no frame" => [delta_bytes(@text, ""), /: the model frame is missing: nothing follows the manifest\z/],
      "cut-off frame" => [@delta[0, @delta.bytesize - 20], /: the model frame does not fill the rest of the file: /],
      "frame cut to its header" => [@delta[0, 8 + @m + 6], /: the model frame does not fill the rest of the file: its header needs/],
      "bytes after the frame" => [@delta + "zz", /: the model frame does not fill the rest of the file: 2 bytes follow the end of the frame\z/],
      "frame damaged inside" => [wrong_checksum, /: the model frame does not decode against base .*base\.model \(the delta was made against another base, or the frame is damaged inside\)\z/],
      "made against another base" => [File.binread(path("other.delta")), /: the model frame does not decode against base /],
    }
    cases = deltas.to_h do |label, (bytes, pattern)|
      file = write("#{label.tr(" ", "_")}.delta", bytes)
      [label, [[@base, file, path("o")], /\Adelta #{Regexp.escape(file)}#{pattern.source}/]]
    end
    cases["base not a model file"] = [[path("d.delta"), path("d.delta"), path("o")], /\Abase .*d\.delta: is not a model file: no ZIP end record/]
    cases["missing delta"] = [[@base, path("none"), path("o")], /\Adelta .*none: no such file\z/]
    cases["missing output folder"] = [[@base, path("d.delta"), path("gone/o")], /\Aoutput .*gone\/o: its folder .*gone does not exist\z/]
    cases.each do |label, (args, pattern)|
      result = begin
        NativeCore.apply_delta(*args)
      rescue JSON::ParserError, TypeError => e
        e.class
      end
      assert_includes [false, JSON::ParserError, TypeError], result, label
      code, line = diagnosis("apply", *args)
      assert_equal 1, code, label
      assert_match pattern, line, label
      refute File.exist?(path("o")), label
      assert_empty leftovers, label
    end
    run = tool("apply", *cases["made against another base"].first)
    assert_one_line_failure(run, "apply")
    assert_match(/\Acheckpoint-delta: apply failed: delta .*: the model frame does not decode against base /, run.err)
    run = tool("apply", *cases["manifest not JSON"].first)
    assert_one_line_failure(run, "apply raising")

    assert_equal [0, "no condition fails: apply should succeed with these arguments"],
                 diagnosis("apply", @base, path("d.delta"), path("o"))
    refute File.exist?(path("o")), "diagnose writes no output"
  end

  def test_output_folder_not_writable
    require_posix("permission bits")
    locked = File.join(@tmp, "locked")
    Dir.mkdir(locked, 0o555)
    skip "this user writes into read-only folders" if File.writable?(locked)
    out = File.join(locked, "o")
    assert_equal false, NativeCore.create_delta(@base, @target, out)
    assert_match(/\Adelta .*o: its folder .*locked is not writable\z/, diagnosis("create", @base, @target, out).last)
    assert_equal false, NativeCore.apply_delta(@base, path("d.delta"), out)
    assert_match(/\Aoutput .*o: its folder .*locked is not writable\z/, diagnosis("apply", @base, path("d.delta"), out).last)
  end

  def test_fingerprint_conditions
    cases = {
      "missing" => [path("none"), /: no such file\z/],
      "no model.dat" => [write("nm", ModelBuilder.model_file([{name: "x", data: "x"}])), /: has no model\.dat entry \(its entries: x\)\z/],
      "undecodable" => [write("ud", ModelBuilder.model_file([{name: "model.dat", data: "x" * 100, stored: "\xff" * 50}])),
                        /: model\.dat's deflate data does not decode\z/],
    }
    cases.each do |label, (file, pattern)|
      assert_nil NativeCore.geometry_sha256(file), label
      code, line = diagnosis("fingerprint", file)
      assert_equal 1, code, label
      assert_match(/\Amodel #{Regexp.escape(file)}#{pattern.source}/, line, label)
    end
    assert_equal 0, diagnosis("fingerprint", @target).first
  end
end

require_relative "../../lib/checkpoint_delta/formats"

# What reading a delta's structure costs: its header, manifest and block
# headers, not the frame's content.
class DeltaStructureReadTest < Minitest::Test
  include TempFiles

  class CountingSource < CheckpointDelta::Source
    attr_reader :bytes_read

    def read_at(offset, length)
      @bytes_read = (@bytes_read || 0) + length
      super
    end
  end

  def raw_block_frame(blocks, size)
    header = [0xFD2FB528, 0x80 | 0x04, 17 << 3, blocks * size].pack("VCCV")
    body = Array.new(blocks) do |i|
      h = (size << 3) | (i == blocks - 1 ? 1 : 0)
      [h & 0xFF, (h >> 8) & 0xFF, h >> 16].pack("CCC") + "\0".b * size
    end
    header + body.join + [0x12345678].pack("V")
  end

  def test_reads_headers_manifest_and_block_headers_only
    manifest = Zlib::Deflate.deflate('{"order":["model.dat"],"files":{}}', 9)
    file = write("big.delta", "NEV2".b + [manifest.bytesize].pack("V") + manifest + raw_block_frame(64, 128 * 1024))
    CountingSource.open(file, "delta") do |src|
      delta = CheckpointDelta::DeltaFile.read(src)
      frame = delta.frame
      assert_equal [64 * 128 * 1024, 1 << 27, true, 64, 0x12345678],
                   [frame.content_size, frame.window_size, frame.checksum, frame.blocks, frame.checksum_value]
      assert_operator src.bytes_read, :<, 64 * 1024, "read #{src.bytes_read} of #{File.size(file)} bytes"
    end
  end
end
