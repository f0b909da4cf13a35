# frozen_string_literal: true

require_relative "test_helper"
require "json"
require "digest"

# Shared pieces for the delta tests: sample model pairs and delta surgery.
module DeltaFixtures
  # Base and target model files in the temporary folder, and the delta
  # between them, parsed: @base, @target, @delta, @m, @text, @frame.
  def make_base_target_delta
    @base = write("base.model", ModelBuilder.model_file(base_entries))
    @target = write("target.model", ModelBuilder.model_file(target_entries))
    assert NativeCore.create_delta(@base, @target, path("d.delta"))
    @delta = File.binread(path("d.delta"))
    @m, @text, @frame = parse_delta(@delta)
  end

  RNG_SEED = 7

  def geometry(records, seed)
    rng = Random.new(seed)
    Array.new(records) { |i| [i, rng.rand(1000), Math.cos(i * 0.01)].pack("VVe") * 8 }
  end

  def base_records = @base_records ||= geometry(3000, RNG_SEED)

  def target_records
    @target_records ||= base_records.dup.tap do |r|
      (0...r.size).step(40) { |i| r[i] = [i, 42, 0.5].pack("VVe") * 8 }
      r.insert(500, *geometry(30, 99))
    end
  end

  def base_entries
    [{name: "meta.json", data: '{"v":1}', level: 1},
     {name: "model.dat", data: base_records.join, level: 1},
     {name: "thumb.png", data: "\x89PNG" + "t" * 300, method: 0},
     {name: "only-base.txt", data: "gone", level: 1}]
  end

  def target_entries
    [{name: "meta.json", data: '{"v":2}', level: 1},
     {name: "model.dat", data: target_records.join, level: 1},
     {name: "thumb.png", data: "\x89PNG" + "t" * 300, method: 0},
     {name: "new/extra.bin", data: "fresh" * 20, level: 1}]
  end

  def parse_delta(bytes)
    assert_equal "NEV2", bytes[0, 4]
    m = bytes[4, 4].unpack1("V")
    [m, Zlib::Inflate.inflate(bytes[8, m]), bytes[8 + m..]]
  end

  def delta_bytes(manifest_text, frame)
    packed = manifest_text.nil? ? "".b : Zlib::Deflate.deflate(manifest_text, 9)
    "NEV2".b + [packed.bytesize].pack("V") + packed + frame
  end

  def fingerprint(data) = Digest::SHA256.hexdigest(data)
end

class DeltaCreateTest < Minitest::Test
  include TempFiles
  include DeltaFixtures

  def make_pair
    [write("base.model", ModelBuilder.model_file(base_entries)),
     write("target.model", ModelBuilder.model_file(target_entries))]
  end

  def test_delta_layout_and_manifest
    base, target = make_pair
    assert_equal true, NativeCore.create_delta(base, target, path("d.delta"))
    bytes = File.binread(path("d.delta"))
    m, text, frame = parse_delta(bytes)
    assert_equal bytes.bytesize, 8 + m + frame.bytesize
    manifest = JSON.parse(text)
    assert_equal JSON.generate(manifest), text, "compact generator text"
    assert_equal %w[order files h69 main], manifest.keys
    assert_equal %w[meta.json model.dat thumb.png new/extra.bin], manifest["order"]
    assert_equal %w[meta.json new/extra.bin], manifest["files"].keys
    entry = manifest["files"]["new/extra.bin"]
    assert_equal %w[hdr_l hdr_c p m c s u], entry.keys
    raw = File.binread(target)
    assert_equal raw[0, 69], manifest["h69"].unpack1("m0")
    assert_equal 92, manifest["h69"].size
    assert_equal Zlib.crc32("fresh" * 20), entry["c"]
    assert_equal 8, entry["m"]
    assert_equal 100, entry["u"]
    assert raw.include?(entry["hdr_l"].unpack1("m0") + entry["p"].unpack1("m0")), "verbatim local header + data"
    assert raw.include?(entry["hdr_c"].unpack1("m0")), "verbatim central header"
    main = manifest["main"]
    assert_equal %w[hdr_l hdr_c], main.keys
    assert raw.include?(main["hdr_l"].unpack1("m0") + ModelBuilder.raw_deflate(target_records.join, 1)),
           "model.dat's verbatim local header, no data"
    assert raw.include?(main["hdr_c"].unpack1("m0")), "model.dat's verbatim central header"
    assert_operator bytes.bytesize, :<, File.size(target) / 4
  end

  def test_manifest_decodes_with_another_zlib_reader_and_frame_with_the_zstd_tool
    require_tools("python3", "zstd")
    base, target = make_pair
    assert NativeCore.create_delta(base, target, path("d.delta"))
    m, text, frame = parse_delta(File.binread(path("d.delta")))
    py = "import sys, zlib; d = open(sys.argv[1], 'rb').read(); m = int.from_bytes(d[4:8], 'little'); " \
         "sys.stdout.buffer.write(zlib.decompress(d[8:8 + m]))"
    out, status = Open3.capture2("python3", "-c", py, path("d.delta"), binmode: true)
    assert status.success?
    assert_equal text, out
    File.binwrite(path("base.content"), base_records.join)
    File.binwrite(path("frame.zst"), frame)
    decoded, status = Open3.capture2("zstd", "-d", "-q", "--long=31", "--patch-from=#{path("base.content")}",
                                     "-c", path("frame.zst"), binmode: true)
    assert status.success?
    assert_equal target_records.join, decoded
    assert m.positive?
  end

  def test_edge_manifests
    big_crc = ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "odd", data: "", method: 0, crc: 0xFFFFFFFF}])
    base = write("b", ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "same", data: "s", time: 1}]))
    cases = {
      "same file" => [base, {"order" => %w[model.dat same], "files" => {}}],
      "new time stamp, equal crc" => [
        write("t1", ModelBuilder.model_file([{name: "model.dat", data: "m2"}, {name: "same", data: "s", time: 99}])),
        {"order" => %w[model.dat same], "files" => {}}],
      "crc of 2^32-1 as a plain number, empty data has no p" => [
        write("t2", big_crc), nil],
      "listed twice" => [
        write("t3", ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "dup", data: "1"},
                                             {name: "dup", data: "2"}])),
        {"order" => %w[model.dat dup dup]}],
    }
    cases.each do |label, (target, expected)|
      assert NativeCore.create_delta(base, target, path("d")), label
      _, text, = parse_delta(File.binread(path("d")))
      manifest = JSON.parse(text)
      expected&.each { |k, v| assert_equal v, manifest[k], label }
      case label
      when /2\^32-1/
        odd = manifest["files"]["odd"]
        assert_includes text, '"c":4294967295', label
        assert_equal 0, odd["s"]
        refute odd.key?("p"), label
        assert odd.key?("hdr_l") && odd.key?("hdr_c"), label
      when /twice/
        assert_equal ["dup"], manifest["files"].keys
        assert_equal Zlib.crc32("2"), manifest["files"]["dup"]["c"], "last header wins"
      end
    end
  end

  def test_unusable_inputs_write_nothing
    base, target = make_pair
    no_model = write("nomodel", ModelBuilder.model_file([{name: "x", data: "x"}]))
    short = write("short", "P" * 90)
    [[no_model, target, path("out")], [base, short, path("out")], [base, path("missing"), path("out")],
     [base, no_model, path("out")], [base, target, path("no/such/dir/out")]].each do |args|
      assert_equal false, NativeCore.create_delta(*args), args.inspect
      refute File.exist?(path("out")), args.inspect
      assert_empty leftovers
    end
    File.binwrite(path("out"), "keep me")
    assert_equal false, NativeCore.create_delta(no_model, target, path("out"))
    assert_equal "keep me", File.binread(path("out"))
  end

  def test_generator_errors_propagate_without_writing_or_leaking
    base = write("b", ModelBuilder.model_file([{name: "model.dat", data: "m"}]))
    target = write("t", ModelBuilder.model_file([{name: "model.dat", data: "m"}, {name: "bad\xFF.bin".b, data: "x"}]))
    500.times do
      assert_raises(JSON::GeneratorError) { NativeCore.create_delta(base, target, path("d")) }
    end
    refute File.exist?(path("d"))
    assert_empty leftovers
  end
end

class DeltaApplyTest < Minitest::Test
  include TempFiles
  include DeltaFixtures

  def setup
    super
    make_base_target_delta
  end

  def apply(delta_bytes)
    NativeCore.apply_delta(@base, write("in.delta", delta_bytes), path("out.model"))
  end

  def test_round_trip_is_byte_identical_for_same_shape_targets
    assert_equal true, NativeCore.apply_delta(@base, path("d.delta"), path("out.model"))
    assert_equal File.binread(@target), File.binread(path("out.model"))
    assert_empty leftovers
  end

  # The delta carries model.dat's own headers; a reader that ignores "main"
  # (the delta stripped of it) gets the base's, as a delta without it does.
  def test_saved_file_back_byte_for_byte_whatever_model_dat_headers_hold
    with_base_headers = ModelBuilder.model_file(target_entries)
    {
      "a new time" => {time: 0x6041},
      "a new extra field" => {extra: "UT\x05\x00\x01\x11\x22\x33\x44"},
      "another version needed" => {version: 45},
    }.each do |label, headers|
      entries = target_entries.map { |e| e[:name] == "model.dat" ? e.merge(headers) : e }
      target = write("t.model", ModelBuilder.model_file(entries))
      assert NativeCore.create_delta(@base, target, path("t.delta")), label
      assert NativeCore.apply_delta(@base, path("t.delta"), path("t.out")), label
      assert File.binread(target) == File.binread(path("t.out")), label
      _, text, frame = parse_delta(File.binread(path("t.delta")))
      stripped = JSON.generate(JSON.parse(text).tap { |h| assert h.delete("main"), label })
      FileUtils.rm_f(path("t.out"))
      assert NativeCore.apply_delta(@base, write("s.delta", delta_bytes(stripped, frame)), path("t.out")), label
      assert with_base_headers == File.binread(path("t.out")), "#{label}: stripped of main"
    end
  end

  # Hand-made "main" members: what the reader takes, and what falls back to
  # the base's model.dat headers (the target here differs in its time only).
  def test_main_headers_from_hand_made_manifests
    entries = target_entries.map { |e| e[:name] == "model.dat" ? e.merge(time: 0x6041) : e }
    target = File.binread(write("t.model", ModelBuilder.model_file(entries)))
    assert NativeCore.create_delta(@base, path("t.model"), path("t.delta"))
    _, text, frame = parse_delta(File.binread(path("t.delta")))
    manifest = JSON.parse(text)
    main = manifest["main"]
    longest = 4 * ((46 + 9 + 2 * 65535 + 2) / 3)
    cases = {
      "as written" => [main, target],
      "line breaks in the texts" => [main.transform_values { |t| t.scan(/.{1,8}/).join("\n") }, target],
      "a text past the longest header" => [main.merge("hdr_l" => main["hdr_l"].ljust(longest + 1, "\n")), nil],
      "a text as long as the longest header" => [main.merge("hdr_l" => main["hdr_l"].ljust(longest, "\n")), target],
      "not an object" => [main["hdr_l"], nil],
      "no central header" => [main.slice("hdr_l"), nil],
      "another entry's central header" => [main.merge("hdr_c" => manifest["files"]["meta.json"]["hdr_c"]), nil],
    }
    with_base_headers = ModelBuilder.model_file(target_entries)
    cases.each do |label, (value, rebuilt)|
      FileUtils.rm_f(path("out.model"))
      assert_equal true, apply(delta_bytes(JSON.generate(manifest.merge("main" => value)), frame)), label
      assert (rebuilt || with_base_headers) == File.binread(path("out.model")), label
    end
  end

  def test_round_trip_with_python_zipfile_level_1
    require_tools("python3")
    File.binwrite(path("a.content"), base_records.join)
    File.binwrite(path("b.content"), target_records.join)
    %w[a b].each do |v|
      py = "import zipfile\nz = zipfile.ZipFile('#{v}.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n" \
           "for n, src in [('meta.json', None), ('model.dat', '#{v}.content')]:\n" \
           "  i = zipfile.ZipInfo(n, (2024, 1, 2, 3, 4, 6)); i.compress_type = zipfile.ZIP_DEFLATED\n" \
           "  z.writestr(i, open(src, 'rb').read() if src else b'{}', compresslevel=1)\nz.close()"
      _, status = Open3.capture2e("python3", "-c", py, chdir: @tmp)
      assert status.success?
      write("#{v}.model", "Q".b * 69 + File.binread(path("#{v}.zip")))
    end
    assert NativeCore.create_delta(path("a.model"), path("b.model"), path("ab.delta"))
    assert NativeCore.apply_delta(path("a.model"), path("ab.delta"), path("b.rebuilt"))
    assert_equal File.binread(path("b.model")), File.binread(path("b.rebuilt"))
  end

  def test_other_targets_keep_their_fingerprint
    target = write("t2.model", ModelBuilder.model_file(target_entries.reverse.map { |e| e.merge(level: 9) },
                                                       comment: "with comment"))
    assert NativeCore.create_delta(@base, target, path("t2.delta"))
    assert NativeCore.apply_delta(@base, path("t2.delta"), path("t2.out"))
    assert_equal NativeCore.geometry_sha256(target), NativeCore.geometry_sha256(path("t2.out"))
    refute_nil NativeCore.geometry_sha256(path("t2.out"))
  end

  def test_rebuilt_files_pass_other_zip_readers
    assert NativeCore.apply_delta(@base, path("d.delta"), path("out.model"))
    File.binwrite(path("out.zip"), File.binread(path("out.model"))[69..])
    checks = {
      "python3" => [["python3", "-m", "zipfile", "-t", path("out.zip")], /Done testing|^$/],
      "unzip" => [["unzip", "-t", path("out.model")], /No errors detected/],
      "7z" => [["7z", "t", "-tzip", path("out.zip")], /Everything is Ok/],
      "bsdtar" => [["bsdtar", "-tf", path("out.zip")], /model\.dat/],
    }
    checks.each do |tool, (command, pattern)|
      next unless tool?(tool)
      out, = Open3.capture2e(*command)
      assert_match pattern, out, tool
      refute_match(/error|bad|corrupt/i, out.sub("No errors detected", ""), tool) unless tool == "7z"
    end
  end

  def test_unusable_deltas_write_nothing
    # shares the target's records at other offsets, so the frame refers into it
    other_base = write("other.model", ModelBuilder.model_file([{name: "model.dat", data: target_records.rotate(700).join}]))
    assert NativeCore.create_delta(other_base, @target, path("other.delta"))
    rng = Random.new(3)
    cases = {
      "7 bytes" => @delta[0, 7],
      "wrong magic" => "NEV1" + @delta[4..],
      "length past the end" => "NEV2" + [@delta.bytesize].pack("V") + @delta[8..],
      "cut-off frame" => @delta[0, @delta.bytesize - 20],
      "frame cut to its header" => @delta[0, 8 + @m + 6],
      "random bytes" => rng.bytes(4096),
      "random after a valid header" => "NEV2" + [0].pack("V") + rng.bytes(500),
      "bad manifest stream" => "NEV2" + [10].pack("V") + "\x01" * 10 + @frame,
    }
    cases.each do |label, bytes|
      assert_equal false, apply(bytes), label
      refute File.exist?(path("out.model")), label
      assert_empty leftovers, label
    end
    assert_equal false, NativeCore.apply_delta(@base, path("other.delta"), path("out.model")), "another base"
    refute File.exist?(path("out.model"))
  end

  def test_manifest_leniency
    empty = JSON.generate({})
    cases = {
      "no manifest (M = 0)" => [nil, %w[meta.json model.dat thumb.png only-base.txt]],
      "manifest is an array" => ["[1,2]", %w[meta.json model.dat thumb.png only-base.txt]],
      "order is a string, files an array" => ['{"order":"x","files":[]}', %w[meta.json model.dat thumb.png only-base.txt]],
      "order with an integer" => ['{"order":["thumb.png",5,"model.dat"]}', %w[thumb.png model.dat]],
      "empty object" => [empty, %w[meta.json model.dat thumb.png only-base.txt]],
    }
    cases.each do |label, (text, names)|
      FileUtils.rm_f(path("out.model"))
      assert_equal true, apply(delta_bytes(text, @frame)), label
      assert_equal names, zip_names(path("out.model")), label
      assert_equal fingerprint(target_records.join), NativeCore.geometry_sha256(path("out.model")), label
      assert_equal File.binread(@base)[0, 69], File.binread(path("out.model"))[0, 69], label
    end
  end

  def test_carried_entries_from_hand_made_manifests
    manifest = JSON.parse(@text)
    entry = manifest["files"]["new/extra.bin"]
    wrapped = entry.merge("hdr_l" => [entry["hdr_l"].unpack1("m0")].pack("m").gsub("=", ""),
                          "p" => [entry["p"].unpack1("m0")].pack("m")) # line breaks, dropped padding
    wrapped.delete("m")
    manifest["files"]["new/extra.bin"] = wrapped
    manifest["h69"] = ["short"].pack("m0")
    assert_equal true, apply(delta_bytes(JSON.generate(manifest), @frame))
    out = File.binread(path("out.model"))
    assert_equal File.binread(@base)[0, 69], out[0, 69], "h69 of the wrong length is not used"
    assert_includes out, ModelBuilder.raw_deflate("fresh" * 20, 1)
    assert_equal zip_names(@target), zip_names(path("out.model"))
  end

  def test_manifest_errors_propagate_without_writing
    manifest = JSON.parse(@text)
    no_c = JSON.parse(@text).tap { |h| h["files"]["meta.json"].delete("c") }
    huge = JSON.parse(@text).tap { |h| h["files"]["meta.json"]["s"] = 2**70 }
    cases = {
      "not JSON" => ["{order", JSON::ParserError],
      "entry without c" => [JSON.generate(no_c), TypeError],
      "size past 64 bits" => [JSON.generate(huge), RangeError],
      "zero byte in an order name" => [JSON.generate(manifest.merge("order" => ["a\u0000b"])), ArgumentError],
      "zero byte in a files key" => [JSON.generate(manifest.merge("files" => {"a\u0000" => {}})), ArgumentError],
    }
    cases.each do |label, (text, error)|
      300.times { assert_raises(error, label) { apply(delta_bytes(text, @frame)) } }
      refute File.exist?(path("out.model")), label
      assert_empty leftovers, label
    end
  end

  def test_frame_from_the_zstd_tool_without_content_size
    require_tools("zstd")
    File.binwrite(path("base.content"), base_records.join)
    File.binwrite(path("target.content"), target_records.join)
    frame, status = Open3.capture2("zstd", "-q", "-c", "--no-content-size", "--patch-from=base.content",
                                   "target.content", chdir: @tmp, binmode: true, err: File::NULL)
    assert status.success?
    assert_equal true, apply(delta_bytes(@text, frame))
    assert_equal File.binread(@target), File.binread(path("out.model"))
  end

  def zip_names(file)
    bytes = File.binread(file)
    count = bytes[-12, 2].unpack1("v")
    pos = 69 + bytes[-6, 4].unpack1("V")
    Array.new(count) do
      n, e, c = bytes[pos + 28, 6].unpack("vvv")
      name = bytes[pos + 46, n]
      pos += 46 + n + e + c
      name
    end
  end
end
