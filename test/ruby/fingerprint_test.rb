# frozen_string_literal: true

require_relative "test_helper"
require "digest"

class FingerprintTest < Minitest::Test
  include TempFiles

  CONTENT = ((0...5000).map { |i| [i * 0.5, Math.sin(i)].pack("e2") }.join * 3).b.freeze

  def sha(data) = Digest::SHA256.hexdigest(data)

  def test_only_the_model_content_counts
    plain = ModelBuilder.model_file([{name: "model.dat", data: CONTENT, method: 0}])
    deflated = ModelBuilder.model_file([{name: "a.txt", data: "a"}, {name: "model.dat", data: CONTENT, level: 9}])
    other = ModelBuilder.model_file([{name: "model.dat", data: CONTENT, level: 1}, {name: "b", data: "bb", method: 0}],
                                    preamble: "Z" * 69, comment: "archive comment")
    expected = sha(CONTENT)
    [plain, deflated, other].each_with_index do |bytes, i|
      assert_equal expected, NativeCore.geometry_sha256(write("m#{i}", bytes)), "variant #{i}"
    end
    assert_equal NativeCore.geometry_sha256(path("m0")), NativeCore.geometry_sha256(path("m0"))
  end

  def test_stored_content_as_it_is
    empty = ModelBuilder.model_file([{name: "model.dat", data: "", method: 0}])
    assert_equal sha(""), NativeCore.geometry_sha256(write("empty", empty))
    # altered after the CRC was written: the altered bytes are hashed
    bytes = ModelBuilder.model_file([{name: "model.dat", data: "original", method: 0}])
    bytes[bytes.index("original"), 8] = "tampered"
    assert_equal sha("tampered"), NativeCore.geometry_sha256(write("altered", bytes))
    # wrong uncompressed size hints do not change the result
    [0, 1, 0xFFFFFFFF].each do |hint|
      b = ModelBuilder.model_file([{name: "model.dat", data: CONTENT}])
      b[69 + 22, 4] = [hint].pack("V") # local header's size field is not read
      cd = b.rindex("PK\x01\x02".b)
      b[cd + 24, 4] = [hint].pack("V")
      assert_equal sha(CONTENT), NativeCore.geometry_sha256(write("hint#{hint}", b)), "hint #{hint}"
    end
  end

  def test_unusable_files_give_nil
    good = ModelBuilder.sample(CONTENT)
    broken_deflate = ModelBuilder.model_file([{name: "model.dat", data: "x" * 100, stored: "\xff" * 50}])
    cases = {
      "missing" => nil,
      "empty" => "",
      "90 bytes" => "P" * 90,
      "no end record" => good.sub("PK\x05\x06".b, "XXXX"),
      "no model.dat" => ModelBuilder.model_file([{name: "Model.dat", data: "x"}, {name: "dir/model.dat", data: "x"}]),
      "undecodable" => broken_deflate,
      "cut before the data" => good[0, 120],
    }
    cases.each do |label, bytes|
      file = bytes ? write(label, bytes) : path(label)
      assert_nil NativeCore.geometry_sha256(file), label
    end
  end

  def test_nil_results_do_not_load_digest_but_hashing_does
    bad = write("bad", "P" * 200)
    good = write("good", ModelBuilder.sample(CONTENT))
    script = <<~RUBY
      $LOAD_PATH.unshift(#{EXT_DIR.dump})
      require "checkpoint_core"
      c = Brenzo::Checkpoint::NativeCore
      c.geometry_sha256(#{bad.dump}); c.geometry_sha256(#{path("none").dump})
      a = defined?(Digest::SHA256) ? "loaded" : "not loaded"
      c.geometry_sha256(#{good.dump})
      puts a, (defined?(Digest::SHA256) ? "loaded" : "not loaded")
    RUBY
    out, status = run_ruby_script(script)
    assert status.success?, out
    assert_equal ["not loaded", "loaded"], out.lines.map(&:chomp).last(2)
  end

  # Lets a test replace Digest::SHA256.hexdigest for the length of a block.
  module DigestStub
    class << self
      attr_accessor :replacement
    end

    def hexdigest(*args)
      DigestStub.replacement ? DigestStub.replacement.call(*args) : super
    end
  end
  Digest::SHA256.singleton_class.prepend(DigestStub)

  def with_hexdigest(replacement)
    DigestStub.replacement = replacement
    yield
  ensure
    DigestStub.replacement = nil
  end

  def test_digest_errors_propagate_and_release_everything
    good = write("good", ModelBuilder.sample(CONTENT))
    with_hexdigest(->(_) { raise IOError, "digest failed" }) do
      # Many raises in a row: under LeakSanitizer a buffer stranded by the
      # raise would show up at exit.
      2000.times { assert_raises(IOError) { NativeCore.geometry_sha256(good) } }
    end
    assert_equal sha(CONTENT), NativeCore.geometry_sha256(good)
  end

  def test_hexdigest_result_is_returned_unchanged
    good = write("good", ModelBuilder.sample(CONTENT))
    with_hexdigest(->(s) { "#{s.bytesize}:#{s.encoding}" }) do
      assert_equal "#{CONTENT.bytesize}:ASCII-8BIT", NativeCore.geometry_sha256(good)
    end
  end

  # Archives written by ZIP tools that nobody here wrote, each behind a
  # 69-byte preamble; the fingerprint is the SHA-256 of what unzip extracts.
  def test_archives_from_real_zip_writers
    content = CONTENT * 4
    File.binwrite(path("model.dat"), content)
    File.binwrite(path("notes.txt"), "notes " * 100)
    writers = {
      "python stored" => ["python3", "-c", python_zip("ZIP_STORED", nil)],
      "python deflate 1" => ["python3", "-c", python_zip("ZIP_DEFLATED", 1)],
      "python deflate 6" => ["python3", "-c", python_zip("ZIP_DEFLATED", 6)],
      "python deflate 9" => ["python3", "-c", python_zip("ZIP_DEFLATED", 9)],
      "info-zip" => ["zip", "-q", "-X", "out.zip", "notes.txt", "model.dat"],
      "info-zip stored" => ["zip", "-q", "-0", "out.zip", "model.dat", "notes.txt"],
      "7-zip" => ["7z", "a", "-tzip", "-bso0", "-bsp0", "out.zip", "model.dat", "notes.txt"],
    }
    writers.each do |label, command|
      require_tools(command.first, "unzip")
      FileUtils.rm_f(path("out.zip"))
      _, status = Open3.capture2e(*command, chdir: @tmp)
      assert status.success?, label
      extracted, = Open3.capture2("unzip", "-p", path("out.zip"), "model.dat", binmode: true)
      assert_equal content, extracted, label
      model = write("#{label}.model", ("W" * 69).b + File.binread(path("out.zip")))
      assert_equal sha(extracted), NativeCore.geometry_sha256(model), label
    end
  end

  def python_zip(method, level)
    level_arg = level ? ", compresslevel=#{level}" : ""
    "import zipfile\nwith zipfile.ZipFile('out.zip', 'w', zipfile.#{method}#{level_arg}) as z:\n" \
      "  z.write('notes.txt'); z.write('model.dat')"
  end
end
