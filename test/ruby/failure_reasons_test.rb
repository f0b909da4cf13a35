# frozen_string_literal: true

require_relative "test_helper"
require_relative "delta_test"
require "json"
require_relative "../../lib/checkpoint_delta/native"

Tool = Brenzo::Checkpoint::Tool

# Each way a call fails, run through the NativeCore method and through the
# tool's library (the same core operation, with its reason): the method
# fails exactly when the library gives a reason, the reason names the file
# concerned, and neither writes anything. The tool's diagnose (the same
# call, all but the final rename) gives the same reason.
class FailureReasonsTest < Minitest::Test
  include TempFiles
  include DeltaFixtures

  def setup
    super
    make_base_target_delta
  end

  def work = Tool::Work.new

  # The method's result (or the class it raised) and the library's.
  def both(kind, args)
    method = begin
      case kind
      when :create then NativeCore.create_delta(*args)
      when :apply then NativeCore.apply_delta(*args)
      else NativeCore.geometry_sha256(*args)
      end
    rescue StandardError => e
      e.class
    end
    library = begin
      kind == :fingerprint ? Tool.fingerprint(*args, work) : Tool.public_send(kind, *args, work)
    rescue StandardError => e
      e.class
    end
    [method, library]
  end

  def trial(kind, args)
    kind == :fingerprint ? Tool.fingerprint(*args, work) : Tool.public_send(kind, *args, work, true)
  rescue StandardError => e
    e.class
  end

  # cases: label => [args, input, pattern]; input nil for a call that
  # succeeds, a class for one whose method raises from the JSON step (the
  # library then names the input and gives the error with its reason).
  def check(kind, cases)
    cases.each do |label, (args, input, pattern)|
      output = kind == :fingerprint ? nil : args[2]
      before = output && File.file?(output) ? File.binread(output) : nil
      method, library = both(kind, args)
      if input.is_a?(Class)
        assert_equal input, method, label
        role = kind == :create ? "target" : "delta"
        assert_equal role, library.first, label
        assert_match(/\A#{pattern}.*: #{input}: ./, library.last, label)
        assert_equal library, trial(kind, args), "#{label}: diagnose gives the same reason"
        refute File.file?(output), "#{label}: nothing written"
      elsif input.nil?
        assert method, "#{label}: the method succeeds"
        assert_includes [nil, method], library, "#{label}: the library succeeds"
      else
        assert_includes [false, nil], method, "#{label}: the method fails"
        assert_kind_of Array, library, "#{label}: the library gives a reason"
        assert_equal input, library.first, "#{label}: #{library.last}"
        assert_match pattern, library.last, label
        assert_equal library, trial(kind, args), "#{label}: diagnose gives the same reason"
        if output && before
          assert_equal before, File.binread(output), "#{label}: output unchanged"
        elsif output
          refute File.file?(output), "#{label}: nothing written"
        end
      end
      assert_empty leftovers, label
    end
  end

  # A model file whose model.dat says it stores more than the file holds.
  def overlong_model
    bytes = ModelBuilder.model_file([{name: "model.dat", data: "x" * 200, method: 0}])
    central = bytes.index("PK\x01\x02".b)
    bytes[central + 20, 4] = [5000].pack("V")
    bytes
  end

  def bad_models
    {
      "no model.dat" => [ModelBuilder.model_file([{name: "Model.dat", data: "x"}, {name: "dir/model.dat", data: "x"}]),
                         /no model\.dat entry/],
      "90 bytes" => ["P" * 90, /is not a model file/],
      "no end record" => [ModelBuilder.sample("m" * 50).sub("PK\x05\x06".b, "XXXX"), /is not a model file: no ZIP end record/],
      "undecodable" => [ModelBuilder.model_file([{name: "model.dat", data: "x" * 100, stored: "\xff" * 50}]),
                        /model\.dat's deflate data does not decode/],
      "data past the end" => [overlong_model, /model\.dat's stored data does not lie within the file/],
      "a ZIP without preamble" => [File.binread(@base)[69..], /a ZIP without the 69-byte preamble/],
      "a delta" => [@delta, /this looks like a delta/],
    }
  end

  # An archive read with ZIP64 fields, as another writer makes it.
  def zip64_model
    write("zip64.model", ModelBuilder::PREAMBLE + File.binread(File.join(ROOT, "test/fixtures/archive/infozip_zip64.zip")))
  end

  def test_create
    File.symlink(@base, path("base-link")) unless windows?
    cases = {
      "missing base" => [[path("none"), @target, path("o")], "base", /\Ano such file\z/],
      "empty target" => [[@base, write("empty", ""), path("o")], "target", /\Ais empty\z/],
      "folder as base" => [[@tmp, @target, path("o")], "base", /\Ais a folder, not a file\z/],
      "missing output folder" => [[@base, @target, path("no/such/dir/out")], "delta", /\Aits folder does not exist\z/],
      "output is a folder" => [[@base, @target, @tmp], "delta", /\Ais a folder\z/],
      "output names the base" => [[@base, @target, @base], "delta", /\Anames the base/],
      "output names the target" => [[@base, @target, "#{@tmp}/./target.model"], "delta", /\Anames the target/],
      # a bad base is found before the target is read
      "bad base, missing target" => [[write("bad", "P" * 90), path("none"), path("o")], "base", /is not a model file/],
      "zero byte in a name" => [[@base, write("zero", ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "a\0b", data: "x"}])),
                                 path("o")], "target", /zero byte/],
      "an entry not whole" => [[@base, write("cut-entry", ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "x", data: "x" * 50, method: 0}]).tap do |b|
        central = b.rindex("PK\x01\x02".b)
        b[central + 20, 4] = [9000].pack("V")
      end), path("o")], "target", /do not lie whole/],
      "invalid UTF-8 name" => [[@base, write("badname", ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "bad\xFF.bin".b, data: "x"}])),
                                path("o")], JSON::GeneratorError, "an entry name is not valid UTF-8"],
      "a ZIP64 model" => [[@base, zip64_model, path("z.delta")], nil],
      "a good call" => [[@base, @target, path("good.delta")], nil],
    }
    cases["output names the base through a link"] = [[@base, @target, path("base-link")], "delta", /\Anames the base/] unless windows?
    unless windows?
      cases["output is a device"] = [[@base, @target, "/dev/null"], "delta", /not a regular file/]
      cases["output under /proc"] = [[@base, @target, "/proc/self/ckpt-out"], "delta", /cannot create a temporary file beside it: its folder exists but takes no new files/] if File.directory?("/proc/self")
    end
    bad_models.each do |label, (bytes, pattern)|
      file = write(label.tr(" ", "_"), bytes)
      cases["base: #{label}"] = [[file, @target, path("o")], "base", pattern]
      cases["target: #{label}"] = [[@base, file, path("o")], "target", pattern]
    end
    check(:create, cases)
  end

  def test_apply
    other_base = write("other.model", ModelBuilder.model_file([{name: "model.dat", data: target_records.rotate(700).join}]))
    assert NativeCore.create_delta(other_base, @target, path("other.delta"))
    rng = Random.new(3)
    wrong_checksum = @delta.dup.tap { |d| d.setbyte(d.bytesize - 1, d.getbyte(d.bytesize - 1) ^ 0xFF) }
    no_c = JSON.parse(@text).tap { |h| h["files"]["meta.json"].delete("c") }
    deltas = {
      "7 bytes" => [@delta[0, 7], /shorter than the 8-byte header/],
      "wrong magic" => ["NEV1" + @delta[4..], /is not a delta/],
      "random bytes" => [rng.bytes(4096), /is not a delta/],
      "a model file" => [File.binread(@target), /this looks like a model file, not a delta; the arguments are BASE DELTA OUT/],
      "length past the end" => ["NEV2" + [@delta.bytesize].pack("V") + @delta[8..], /damaged manifest: its length field/],
      "bad manifest stream" => ["NEV2" + [10].pack("V") + "\x01" * 10 + @frame, /damaged manifest: it is not a complete zlib stream/],
      "random after a valid header" => ["NEV2" + [0].pack("V") + rng.bytes(500), /damaged model frame/],
      "no frame" => [delta_bytes(@text, ""), /the model frame is missing/],
      "cut-off frame" => [@delta[0, @delta.bytesize - 20], /damaged model frame/],
      "frame cut to its header" => [@delta[0, 8 + @m + 6], /damaged model frame/],
      "bytes after the frame" => [@delta + "zz", /damaged model frame/],
      "frame damaged inside" => [wrong_checksum, /does not decode against this base/],
      "made against another base" => [File.binread(path("other.delta")), /does not decode against this base/],
    }
    cases = deltas.to_h do |label, (bytes, pattern)|
      [label, [[@base, write("#{label.tr(" ", "_")}.delta", bytes), path("o")], "delta", pattern]]
    end
    cases.merge!(
      "manifest not JSON" => [[@base, write("nj.delta", delta_bytes("{order", @frame)), path("o")], JSON::ParserError, "damaged manifest"],
      "entry without c" => [[@base, write("noc.delta", delta_bytes(JSON.generate(no_c), @frame)), path("o")], TypeError, "damaged manifest"],
      "missing delta" => [[@base, path("none"), path("o")], "delta", /\Ano such file\z/],
      "missing output folder" => [[@base, path("d.delta"), path("gone/o")], "output", /\Aits folder does not exist\z/],
      "output names the base" => [[@base, path("d.delta"), @base], "output", /\Anames the base/],
      "output names the delta" => [[@base, path("d.delta"), path("d.delta")], "output", /\Anames the delta/],
      "a good call" => [[@base, path("d.delta"), path("good.model")], nil],
    )
    cases["output is a device"] = [[@base, path("d.delta"), "/dev/null"], "output", /not a regular file/] unless windows?
    bad_models.each do |label, (bytes, pattern)|
      cases["base: #{label}"] = [[write(label.tr(" ", "_"), bytes), path("d.delta"), path("o")], "base", pattern]
    end
    check(:apply, cases)
  end

  def test_fingerprint
    cases = {
      "missing" => [[path("none")], "model", /\Ano such file\z/],
      "a folder" => [[@tmp], "model", /\Ais a folder/],
      "a ZIP64 model" => [[zip64_model], nil],
      "a good model" => [[@target], nil],
    }
    bad_models.each { |label, (bytes, pattern)| cases[label] = [[write(label.tr(" ", "_"), bytes)], "model", pattern] }
    check(:fingerprint, cases)
    assert_equal NativeCore.geometry_sha256(@target), Tool.fingerprint(@target, work)
    assert_equal NativeCore.geometry_sha256(zip64_model), Tool.fingerprint(zip64_model, work)
  end

  # A full disk, on a small file system of its own (needs the right to
  # mount one; skipped elsewhere).
  def test_no_space_left
    require_posix("mount")
    full = path("full")
    Dir.mkdir(full)
    _, status = Open3.capture2e("mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full)
    skip "cannot mount a small file system here" unless status.success?
    begin
      begin
        File.binwrite(File.join(full, "filler"), "f" * (1 << 20))
      rescue Errno::ENOSPC
        nil
      end
      check(:create, "create" => [[@base, @target, File.join(full, "d.delta")], "delta", /\Ano space left on the device\z/])
      check(:apply, "apply" => [[@base, path("d.delta"), File.join(full, "o.model")], "output", /\Ano space left on the device\z/])
      assert_equal ["filler"], Dir.children(full), "no temporary file left"
    ensure
      system("umount", full)
    end
  end
end
