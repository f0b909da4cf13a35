# frozen_string_literal: true

require_relative "test_helper"
require "json"

# Mutated deltas and manifests, a bounded number of rounds: every call ends in
# true, false or one of the exceptions that a manifest may legitimately
# cause, and never leaves a temporary file behind.
class ApplyFuzzTest < Minitest::Test
  include TempFiles

  ALLOWED = [JSON::ParserError, TypeError, RangeError, ArgumentError].freeze
  ROUNDS = Integer(ENV.fetch("CKPT_FUZZ_ROUNDS", "400"))

  def setup
    super
    content = (0...4000).map { |i| [i, i * 3].pack("VV") }.join
    @base = write("base.model", ModelBuilder.model_file([{name: "model.dat", data: content},
                                                          {name: "a.txt", data: "alpha"}]))
    target = write("target.model", ModelBuilder.model_file([{name: "b.bin", data: "beta" * 9, method: 0},
                                                            {name: "model.dat", data: content.reverse},
                                                            {name: "a.txt", data: "alpha2"}]))
    assert NativeCore.create_delta(@base, target, path("d"))
    @delta = File.binread(path("d"))
    m = @delta[4, 4].unpack1("V")
    @manifest = JSON.parse(Zlib::Inflate.inflate(@delta[8, m]))
    @frame = @delta[8 + m..]
    @rng = Random.new(Integer(ENV.fetch("CKPT_FUZZ_SEED", "1234")))
  end

  def outcome(bytes)
    result = NativeCore.apply_delta(@base, write("in", bytes), path("out"))
    assert_includes [true, false], result
    refute File.exist?(path("out")) unless result
    result
  rescue *ALLOWED => e
    refute File.exist?(path("out")), "#{e.class} left an output"
    e.class
  ensure
    FileUtils.rm_f(path("out"))
    assert_empty leftovers
  end

  def test_mutated_delta_bytes
    ROUNDS.times do
      bytes = @delta.dup
      (1 + @rng.rand(4)).times do
        case @rng.rand(3)
        when 0 then bytes.setbyte(@rng.rand(bytes.bytesize), @rng.rand(256))
        when 1 then bytes = bytes[0, @rng.rand(bytes.bytesize + 1)]
        else bytes.insert(@rng.rand(bytes.bytesize + 1), @rng.bytes(1 + @rng.rand(8)))
        end
      end
      outcome(bytes)
    end
  end

  def test_mutated_manifests
    values = [nil, true, 0, -1, 2**32, 2**64, 2**70, 1.5, "", "=", "AA==\n", "\u00e9", [], {}, ["model.dat"],
              {"c" => 1, "s" => 0, "u" => 0}]
    keys = %w[order files h69 main hdr_l hdr_c p m c s u model.dat a.txt b.bin]
    seen = Hash.new(0)
    ROUNDS.times do
      doc = JSON.parse(JSON.generate(@manifest))
      (1 + @rng.rand(3)).times do
        target = [doc, doc["files"].is_a?(Hash) ? doc["files"].values.sample(random: @rng) : nil,
                  doc["main"]].compact.sample(random: @rng)
        next unless target.is_a?(Hash)
        @rng.rand(4).zero? ? target.delete(keys.sample(random: @rng)) : target[keys.sample(random: @rng)] = values.sample(random: @rng)
      end
      text = JSON.generate(doc)
      text = text[0, @rng.rand(text.size)] if @rng.rand(10).zero?
      packed = Zlib::Deflate.deflate(text)
      seen[outcome("NEV2".b + [packed.bytesize].pack("V") + packed + @frame)] += 1
    end
    assert_operator seen[true], :>, 0, "some mutations still apply"
  end
end
