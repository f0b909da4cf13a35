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
  def tool(*args, env: {})
    tries = 0
    begin
      out, err, status = Open3.capture3(TOOL_ENV.merge(env), RbConfig.ruby, "--disable-gems", "-I", EXT_DIR, TOOL, *args,
                                        chdir: @tmp)
    rescue Errno::EINVAL
      # Under wine, process creation now and then refuses a spawn that it
      # takes the next time; the tool itself has not run then.
      raise if !RUBY_PLATFORM.match?(/mingw/) || (tries += 1) > 3
      sleep 0.2
      retry
    end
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
    assert_match(/^create: \d+\.\d{3} s$/, run.err)
    assert_equal @delta, File.binread(path("t.delta")), "the tool writes what the method writes"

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
    assert_equal 1, run.err.lines.size
    assert_match(/\Acheckpoint-delta: no fingerprint: model #{Regexp.escape(path("d.delta"))}: this looks like a delta, not a model file$/,
                 run.err)
    assert_empty leftovers
  end

  def test_info_shows_container_manifest_and_frame_header
    run = tool("info", "--json", path("d.delta"))
    assert_equal 0, run.code, run.err
    info = JSON.parse(run.out)
    assert_equal({"magic" => "NEV2", "manifest_length" => @m, "manifest_offset" => 8, "frame_offset" => 8 + @m,
                  "frame_length" => @frame.bytesize}, info["container"])
    manifest = JSON.parse(@text)
    m = info["manifest"]
    assert_equal @text.bytesize, m["text_length"]
    assert_equal [%w[meta.json carried], %w[model.dat frame], %w[thumb.png base], %w[new/extra.bin carried]],
                 m["order"].map { |e| e.values_at("name", "source") }
    extra = m["carried"].find { |e| e["name"] == "new/extra.bin" }
    source = manifest["files"]["new/extra.bin"]
    assert_equal({"name" => "new/extra.bin", "written" => true, "method" => 8, "crc32" => source["c"],
                  "compressed_size" => source["s"], "uncompressed_size" => 100,
                  "local_header_length" => source["hdr_l"].unpack1("m0").bytesize,
                  "central_header_length" => source["hdr_c"].unpack1("m0").bytesize,
                  "data_length" => source["s"]}, extra)
    assert_equal File.binread(@target)[0, 69].unpack1("H*"), m["preamble"]["hex"]
    frame = info["frame"]
    assert_equal target_records.join.bytesize, frame["content_size"]
    assert_equal true, frame["checksum"]
    assert_equal @frame[-4..].unpack1("V"), frame["checksum_value"]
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
      # apply takes a manifest that is no object as an empty one
      "an array" => ["[1,2]", /order +none: the base's order/, {"order" => [], "carried" => []}],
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
      assert NativeCore.apply_delta(@base, path("x.delta"), path("x.model")), "#{label}: apply takes it"
    end
  end

  # Every kind of bad file in every place: one line, exit 1, nothing
  # written, no temporary file; diagnose names the same file.
  def test_every_command_names_a_bad_file_in_one_line
    require_posix("a FIFO and /dev/null")
    File.mkfifo(path("fifo"))
    bad = {
      "missing" => [path("missing"), /: no such file$/],
      "empty" => [write("empty", ""), /: is empty$/],
      "truncated" => [write("cut", @delta[0, @delta.bytesize / 2]), /damaged|is not a model file|looks like a delta/],
      "random" => [write("random", Random.new(5).bytes(3000)), /is not a delta|is not a model file/],
      "a folder" => [@tmp, /: is a folder, not a file$/],
      "a FIFO" => [path("fifo"), /: is not a regular file/],
      "a device" => ["/dev/null", /: is not a regular file/],
    }
    bad.each do |label, (file, pattern)|
      {["create", file, @target, "o"] => "base", ["create", @base, file, "o"] => "target",
       ["apply", file, path("d.delta"), "o"] => "base", ["apply", @base, file, "o"] => "delta",
       ["fingerprint", file] => "model", ["info", file] => "delta"}.each do |args, role|
        run = tool(*args)
        assert_one_line_failure(run, "#{label}: #{args.first}")
        assert_match pattern, run.err, "#{label}: #{args.inspect}"
        assert_includes run.err, "#{role} #{file}:", "#{label}: #{args.inspect}"
        refute File.exist?(path("o")), "#{label}: #{args.inspect}"
        assert_empty leftovers, "#{label}: #{args.inspect}"
        next if args.first == "info"

        diagnosis = tool("diagnose", *args)
        assert_equal [1, ""], [diagnosis.code, diagnosis.err], "#{label}: diagnose #{args.inspect}"
        assert_equal run.err.sub(/\Acheckpoint-delta: (?:create failed|apply failed|no fingerprint): /, ""),
                     diagnosis.out, "#{label}: diagnose #{args.inspect}"
      end
    end
  end

  # The mistakes users make, and the words that say what to do.
  def test_swapped_arguments_are_named
    zip = write("plain.zip", File.binread(@base)[69..].b)
    cases = {
      %w[apply d.delta base.model o] => /apply failed: base .*d\.delta: this looks like a delta.*BASE DELTA OUT/,
      %w[apply base.model base.model o] => /apply failed: delta .*base\.model: this looks like a model file, not a delta; the arguments are BASE DELTA OUT/,
      %w[create base.model d.delta o] => /create failed: target .*d\.delta: this looks like a delta/,
      # in the wrong order, with an existing delta as the output: the order is named, not the output
      %w[apply target.model base.model d.delta] => /apply failed: delta .*base\.model: this looks like a model file, not a delta; the arguments are BASE DELTA OUT/,
      ["create", zip, "target.model", "o"] => /create failed: base .*plain\.zip: this is a ZIP without the 69-byte preamble/,
      ["fingerprint", zip] => /model .*plain\.zip: this is a ZIP without the 69-byte preamble/,
    }
    cases.each do |args, pattern|
      run = tool(*args)
      assert_one_line_failure(run, args.inspect)
      assert_match pattern, run.err, args.inspect
      refute File.exist?(path("o")), args.inspect
    end
  end

  # Safe by default: no existing file is replaced without --force, whatever
  # it holds; --force replaces it; an output that names an input is refused
  # even then.
  def test_overwrite_rules
    precious = write("precious.model", File.binread(@target))
    link = path("link")
    File.symlink(precious, link) unless windows?
    outputs = {"a model file" => precious, "an empty file" => write("zero", "")}
    outputs["a link to a file"] = link unless windows?
    outputs.each do |label, out|
      before = File.binread(out)
      [["create", @base, @target, out, "delta"], ["apply", @base, path("d.delta"), out, "output"]].each do |cmd, *args, role|
        run = tool(cmd, *args)
        assert_one_line_failure(run, "#{label}: #{cmd}")
        assert_equal "checkpoint-delta: #{cmd} failed: #{role} #{out}: exists; give --force to replace it\n", run.err, label
        assert_equal before, File.binread(out), "#{label}: #{cmd} left it as it was"
        # diagnose applies the same rule, and --force lifts it there too
        assert_equal ["#{role} #{out}: exists; give --force to replace it\n", 1],
                     tool("diagnose", cmd, *args).then { |d| [d.out, d.code] }, "#{label}: diagnose #{cmd}"
        assert_equal 0, tool("diagnose", "--force", cmd, *args).code, "#{label}: diagnose --force #{cmd}"
      end
    end
    run = tool("create", "--force", @base, @target, precious)
    assert_equal [0, ""], [run.code, run.err]
    assert_equal @delta, File.binread(precious)
    run = tool("apply", "-f", @base, path("d.delta"), precious)
    assert_equal [0, ""], [run.code, run.err]
    assert_equal File.binread(@target), File.binread(precious)

    {["create", "--force", @base, @target, @base] => "delta #{@base}: names the base",
     ["create", "--force", @base, @target, @target] => "delta #{@target}: names the target",
     ["apply", "--force", @base, path("d.delta"), path("d.delta")] => "apply failed: output #{path("d.delta")}: names the delta"}.each do |args, words|
      before = File.binread(args[-1])
      run = tool(*args)
      assert_one_line_failure(run, args.inspect)
      assert_includes run.err, words, args.inspect
      # without --force the same reason, and no advice that cannot help
      run = tool(*(args - ["--force"]))
      assert_includes run.err, words, args.inspect
      refute_includes run.err, "--force", args.inspect
      assert_equal before, File.binread(args[-1]), args.inspect
    end
    assert_empty leftovers
  end

  def test_usage_errors_and_help
    {[] => nil, ["frobnicate"] => nil, ["create", "a", "b"] => "create", ["apply", "--bogus", "a", "b", "c"] => "apply",
     ["info"] => "info", ["fingerprint"] => "fingerprint", ["diagnose"] => "diagnose",
     ["diagnose", "info", "x"] => "diagnose", ["diagnose", "apply", "a"] => "diagnose apply",
     ["diagnose", "create", "a"] => "diagnose create", ["diagnose", "fingerprint"] => "diagnose fingerprint",
     ["help", "nope"] => "help", ["help", "a", "b"] => "help"}.each do |args, usage|
      run = tool(*args)
      assert_equal 2, run.code, args.inspect
      assert_empty run.out, args.inspect
      refute_match(/\.rb:\d+:in /, run.err, args.inspect)
      refute_empty run.err, args.inspect
      assert_match(/^Usage: checkpoint-delta #{usage} /, run.err, args.inspect) if usage
    end
    %w[create apply fingerprint info diagnose help].each do |command|
      [[command, "--help"], ["help", command]].each do |args|
        run = tool(*args)
        assert_equal [0, ""], [run.code, run.err], args.inspect
        assert_match(/\AUsage: checkpoint-delta #{command} /, run.out, args.inspect)
        assert_match(/^Options:\n +-h, --help/, run.out, args.inspect)
      end
    end
    assert_match(/^       checkpoint-delta diagnose apply BASE DELTA OUT$/, tool("help", "diagnose").out)
    run = tool("--help")
    assert_equal 0, run.code
    %w[create apply fingerprint info diagnose help].each { |c| assert_match(/^  #{c} /, run.out) }
    require_relative "../../lib/checkpoint_core/version"
    assert_equal ["checkpoint-delta #{Brenzo::Checkpoint::VERSION} (#{NativeCore.version})\n"], tool("--version").out.lines
  end
end
