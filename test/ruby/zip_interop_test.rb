# frozen_string_literal: true

require_relative "test_helper"
require "digest"

# Model files made from archives that other ZIP writers produced (streaming
# writers with data descriptors, ZIP64 fields), rebuilt through create_delta
# and apply_delta, and read back by other ZIP readers. A model file is the
# 69-byte preamble followed by the archive, whose offsets count from the end
# of the preamble, so the readers get the rebuilt file without its preamble.
class ZipInteropTest < Minitest::Test
  include TempFiles

  PREAMBLE = ModelBuilder::PREAMBLE

  # Deterministic content: text lines mixed with pseudo-random bytes.
  def self.model_content(seed, lines = 400)
    rng = Random.new(seed)
    out = +"".b
    lines.times do |i|
      out << format("v %d %.4f %.4f %.4f\n", i, rng.rand, rng.rand, rng.rand)
      out << rng.bytes(40) if (i % 10).zero?
    end
    out
  end

  FILES = {
    "model.dat" => model_content(1),
    "notes.txt" => "saved by a streaming writer\n" * 30,
    "meta.json" => '{"units":"mm","scale":1}'
  }.freeze
  NEW_MODEL = model_content(2)

  # Python's zipfile with ZIP64 local headers, writing to a stream that
  # cannot seek (argument "pipe") or to one that can.
  PY_ZIP64 = <<~PY
    import io, sys, zipfile
    class Pipe(io.RawIOBase):
        def __init__(self): self.buf = bytearray()
        def writable(self): return True
        def seekable(self): return False
        def write(self, b): self.buf += b; return len(b)
        def getvalue(self): return bytes(self.buf)
    out = Pipe() if sys.argv[1] == "pipe" else io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sys.argv[2:]:
            with z.open(name, "w", force_zip64=True) as f:
                f.write(open(name, "rb").read())
    sys.stdout.buffer.write(out.getvalue())
  PY
  # Per writer: the tools it needs, its command for the given names (run in
  # the folder holding FILES), and the file it writes (else its output).
  WRITERS = {
    "python -m zipfile to a pipe (descriptors)" =>
      [%w[python3], ->(names) { ["python3", "-m", "zipfile", "-c", "/dev/stdout", *names] }],
    "python zipfile, unseekable, ZIP64 (64-bit descriptors)" =>
      [%w[python3], ->(names) { ["python3", "-c", PY_ZIP64, "pipe", *names] }],
    "python zipfile, ZIP64 (sizes marked in the local headers)" =>
      [%w[python3], ->(names) { ["python3", "-c", PY_ZIP64, "file", *names] }],
    "bsdtar (descriptors)" =>
      [%w[bsdtar], ->(names) { ["bsdtar", "--format", "zip", "-cf", "out.zip", *names] }, "out.zip"],
    "bsdtar zip64 (ZIP64 local headers, 64-bit descriptors, ZIP64 end record)" =>
      [%w[bsdtar],
       ->(names) { ["bsdtar", "--format", "zip", "--options", "zip:zip64", "-cf", "out.zip", *names] }, "out.zip"],
    "Info-ZIP zip -fz (ZIP64 sizes in the central headers, ZIP64 end record)" =>
      [%w[zip], ->(names) { ["zip", "-q", "-X", "-fz", "out.zip", *names] }, "out.zip"],
    "Info-ZIP zip to a pipe (descriptors)" =>
      [%w[zip], ->(names) { ["zip", "-q", "-X", "-", *names] }]
  }.freeze

  def source_dir
    dir = path("src")
    FILES.each do |name, data|
      FileUtils.mkdir_p(File.dirname(File.join(dir, name)))
      File.binwrite(File.join(dir, name), data)
    end
    dir
  end

  def run_writer(command, file = nil)
    dir = source_dir
    out, err, status = Open3.capture3(*command.call(FILES.keys), chdir: dir, binmode: true)
    assert status.success?, "#{command.call(FILES.keys).first}: #{err}"
    out = File.binread(File.join(dir, file)) if file
    FileUtils.rm_rf(dir)
    out.b
  end

  # A ZIP64 archive written by hand: every size and offset of the central
  # headers holds the marker, with the values in a ZIP64 extra block, and the
  # local headers carry both sizes in theirs.
  # `central_block` forges the central ZIP64 block of entries other than
  # "model.dat": :whole, :missing, :short (the offset left out), or
  # :big_offset (an offset past 32 bits). `main_zip64` false stores
  # "model.dat" without ZIP64 fields.
  def zip64_central_archive(files, central_block: :whole, main_zip64: true)
    body = +"".b
    central = +"".b
    files.each do |name, data|
      stored = ModelBuilder.raw_deflate(data)
      crc = Zlib.crc32(data)
      offset = body.bytesize
      if name == "model.dat" && !main_zip64
        body << [0x04034b50, 20, 0, 8, 0, 0x5a21, crc, stored.bytesize, data.bytesize, name.bytesize, 0]
                .pack("VvvvvvVVVvv") << name << stored
        central << [0x02014b50, 20, 20, 0, 8, 0, 0x5a21, crc, stored.bytesize, data.bytesize, name.bytesize,
                    0, 0, 0, 0, 0, offset].pack("VvvvvvvVVVvvvvvVV") << name
        next
      end
      local_extra = [1, 16, data.bytesize, stored.bytesize].pack("vvQ<Q<")
      body << [0x04034b50, 45, 0, 8, 0, 0x5a21, crc, 0xFFFFFFFF, 0xFFFFFFFF, name.bytesize,
               local_extra.bytesize].pack("VvvvvvVVVvv") << name << local_extra << stored
      form = name == "model.dat" ? :whole : central_block
      extra = case form
              when :whole then [1, 24, data.bytesize, stored.bytesize, offset].pack("vvQ<Q<Q<")
              when :missing then "".b
              when :short then [1, 16, data.bytesize, stored.bytesize].pack("vvQ<Q<")
              when :big_offset then [1, 24, data.bytesize, stored.bytesize, offset + (1 << 32)].pack("vvQ<Q<Q<")
              end
      central << [0x02014b50, 45, 45, 0, 8, 0, 0x5a21, crc, 0xFFFFFFFF, 0xFFFFFFFF, name.bytesize,
                  extra.bytesize, 0, 0, 0, 0, 0xFFFFFFFF].pack("VvvvvvvVVVvvvvvVV") << name << extra
    end
    body + central + [0x06054b50, 0, 0, files.size, files.size, central.bytesize, body.bytesize, 0].pack("VvvvvVVv")
  end

  # Every reader available must accept `zip` (an archive without preamble)
  # and find `expected` (name => content) in it.
  def assert_readers_accept(zip, expected, what)
    file = write("check.zip", zip)
    if tool?("unzip")
      out, = Open3.capture2e("unzip", "-t", file)
      assert_match(/No errors detected/, out, "#{what}: unzip -t")
      refute_match(/overlapped|extra bytes|warning/i, out, "#{what}: unzip -t")
    end
    if tool?("7z")
      out, status = Open3.capture2e("7z", "t", file)
      assert status.success?, "#{what}: 7z t\n#{out}"
      assert_match(/Everything is Ok/, out, "#{what}: 7z t")
      refute_match(/Warnings|Headers Error|Unexpected end/i, out, "#{what}: 7z t")
    end
    if tool?("bsdtar")
      expected.each do |name, data|
        # From the central directory, and walking the local headers as a
        # stream reader does.
        out, err, status = Open3.capture3("bsdtar", "-xOf", file, name, binmode: true)
        assert status.success?, "#{what}: bsdtar #{name}: #{err}"
        assert_equal data, out.b, "#{what}: bsdtar #{name}"
        out, err, status = Open3.capture3("bsdtar", "-xOf", "-", name, stdin_data: zip, binmode: true)
        assert status.success?, "#{what}: bsdtar streaming #{name}: #{err}"
        assert_equal data, out.b, "#{what}: bsdtar streaming #{name}"
      end
    end
    if tool?("python3")
      script = <<~PY
        import sys, zipfile
        with zipfile.ZipFile(sys.argv[1]) as z:
            bad = z.testzip()
            if bad: sys.exit("bad entry " + bad)
            for info in z.infolist():
                sys.stdout.buffer.write(b"%s %d %08x\\n" % (info.filename.encode(), info.file_size, info.CRC))
      PY
      out, err, status = Open3.capture3("python3", "-c", script, file)
      assert status.success?, "#{what}: python zipfile: #{err}"
      listed = expected.map { |name, data| format("%s %d %08x\n", name, data.bytesize, Zlib.crc32(data)) }
      assert_equal listed.sort, out.lines.sort, "#{what}: python zipfile"
    end
  end

  def rebuild(base, target)
    b = write("base.model", base)
    t = write("target.model", target)
    assert NativeCore.create_delta(b, t, path("d.delta")), "create_delta"
    assert NativeCore.apply_delta(b, path("d.delta"), path("out.model")), "apply_delta"
    assert_equal NativeCore.geometry_sha256(t), NativeCore.geometry_sha256(path("out.model"))
    rebuilt = File.binread(path("out.model"))
    assert_equal target.byteslice(0, 69), rebuilt.byteslice(0, 69)
    assert_empty leftovers
    rebuilt.byteslice(69..)
  end

  # As the target, the writer's entries are carried (with their own local
  # headers, so with bit 3 and ZIP64 blocks); as the base, its entries are
  # copied and its "model.dat" headers reused for the new content.
  def test_rebuilt_archives_of_other_writers_pass_other_readers
    require_tools("unzip", "7z", "bsdtar", "python3")
    require_posix("writers streaming to a pipe")
    WRITERS.each do |what, (tools, command, file)|
      next unless tools.all? { |t| tool?(t) }

      zip = run_writer(command, file)
      assert_readers_accept(zip, FILES, "#{what}, as written")

      regular = ModelBuilder.sample(NEW_MODEL)
      out = rebuild(regular, PREAMBLE + zip)
      assert_readers_accept(out, FILES, "#{what} as the target")

      others = FILES.reject { |name, _| name == "model.dat" }.map { |name, data| {name: name, data: data} }
      target = ModelBuilder.model_file([{name: "model.dat", data: NEW_MODEL}, *others])
      out = rebuild(PREAMBLE + zip, target)
      assert_readers_accept(out, FILES.merge("model.dat" => NEW_MODEL), "#{what} as the base")
    end
  end

  # Sizes and offsets that stand only in ZIP64 extra blocks are read from
  # there: the entries are carried whole and "model.dat" decodes.
  def test_zip64_sizes_in_central_headers_are_read
    require_tools("unzip", "7z", "bsdtar", "python3")
    zip = zip64_central_archive(FILES)
    assert_readers_accept(zip, FILES, "hand-written ZIP64, as written")
    assert_equal Digest::SHA256.hexdigest(FILES["model.dat"]), NativeCore.geometry_sha256(write("z.model", PREAMBLE + zip))

    out = rebuild(ModelBuilder.sample(NEW_MODEL), PREAMBLE + zip)
    assert_readers_accept(out, FILES, "hand-written ZIP64 as the target")
    others = FILES.reject { |name, _| name == "model.dat" }.map { |name, data| {name: name, data: data, level: 9} }
    out = rebuild(PREAMBLE + zip, ModelBuilder.model_file([*others, {name: "model.dat", data: NEW_MODEL}]))
    assert_readers_accept(out, FILES.merge("model.dat" => NEW_MODEL), "hand-written ZIP64 as the base")
  end

  def forged(central_block)
    PREAMBLE + zip64_central_archive(FILES, central_block: central_block, main_zip64: false)
  end

  # Where an entry's data cannot be found whole, create_delta fails rather
  # than write a delta whose rebuild would lack it.
  def test_entries_that_cannot_be_carried_whole_fail_create
    base = write("base.model", ModelBuilder.sample(NEW_MODEL))
    shared = Random.new(3).bytes(40_000)
    cases = {
      "ZIP64 marker without a ZIP64 block" => forged(:missing),
      "ZIP64 block without the offset" => forged(:short),
      "ZIP64 offset past 32 bits" => forged(:big_offset),
      "entry data cut off by the end of the file" =>
        ModelBuilder.model_file([{name: "model.dat", data: NEW_MODEL}, {name: "cut", data: shared, method: 0}]).tap do |f|
          # The last central header claims more stored data than the file holds.
          f[f.rindex("PK\x01\x02".b) + 20, 4] = [f.bytesize].pack("V")
        end,
      "400 central headers sharing one entry's data" => overlapping_archive(shared, 400)
    }
    cases.each do |what, target|
      t = write("target.model", target)
      refute NativeCore.create_delta(base, t, path("d.delta")), what
      refute File.exist?(path("d.delta")), what
      assert_empty leftovers, what
    end
  end

  # A base entry that cannot be copied whole does not stand in for the
  # target's entry of the same CRC-32: the target's is carried instead.
  def test_base_entry_that_is_not_whole_is_not_copied
    require_tools("python3")
    target = ModelBuilder.model_file(FILES.map { |name, data| {name: name, data: data} })
    base = PREAMBLE + zip64_central_archive(FILES.merge("model.dat" => NEW_MODEL), central_block: :missing)
    out = rebuild(base, target)
    file = write("check.zip", out)
    script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint(z.testzip(), sorted(z.namelist()))"
    listing, status = Open3.capture2e("python3", "-c", script, file)
    assert status.success?, listing
    assert_equal "None #{FILES.keys.sort.inspect.tr('"', "'")}\n", listing
  end

  # Every central header names another entry but points at the same local
  # header and data.
  def overlapping_archive(data, copies)
    name = "model.dat"
    stored = ModelBuilder.raw_deflate(data)
    crc = Zlib.crc32(data)
    body = [0x04034b50, 20, 0, 8, 0, 0x5a21, crc, stored.bytesize, data.bytesize, name.bytesize, 0]
           .pack("VvvvvvVVVvv") + name + stored
    central = +"".b
    (["model.dat"] + (1...copies).map { |i| "copy#{i}" }).each do |n|
      central << [0x02014b50, 20, 20, 0, 8, 0, 0x5a21, crc, stored.bytesize, data.bytesize, n.bytesize,
                  0, 0, 0, 0, 0, 0].pack("VvvvvvvVVVvvvvvVV") << n
    end
    PREAMBLE + body + central + [0x06054b50, 0, 0, copies, copies, central.bytesize, body.bytesize, 0].pack("VvvvvVVv")
  end
end
