# frozen_string_literal: true

# One round of the threads stress check, in a process of its own.
#
#   stress.rb generate DIR SIZE_MIB [SEED]
#     writes DIR/base.model (small) and DIR/target.model, whose model.dat is
#     SIZE_MIB of a mixture of random, zero, periodic, text, float and
#     echoed stretches: every route of the parallel level-1 encoder
#     (stored blocks, matches that agree across chunk joins and those that
#     do not) and of the inflate, in one content.
#   stress.rb run DIR EXT_DIR TAG
#     create_delta of the target against the base, apply_delta of that
#     delta, geometry_sha256 of the target; the rebuilt file must be the
#     target byte for byte. Prints the times.
require "zlib"

require_relative "../../scripts/sample_model"

WORDS = Array.new(300) { |i| Random.new(i).bytes(2 + i % 9).unpack("C*").map { |c| (97 + c % 26).chr }.join }.freeze

def stretch(kind, n, rng, content)
  case kind
  when :random then rng.bytes(n)
  when :zero then "\0".b * n
  when :periodic
    unit = rng.bytes(1 + rng.rand(400))
    (unit * (n / unit.bytesize + 1)).byteslice(0, n)
  when :text
    Array.new(n / 5) { WORDS[rng.rand(WORDS.size)] }.join(rng.rand(2).zero? ? " " : "\n").b.byteslice(0, n)
  when :float
    phase = rng.rand
    Array.new(n / 4) { |k| Math.sin(phase + k * 0.0007) * 1000.0 + rng.rand * 0.01 }.pack("e*")
  when :echo
    # An earlier stretch again, from near or far, with a few bytes changed.
    return rng.bytes(n) if content.bytesize < n
    from = rng.rand(content.bytesize - n + 1)
    s = content.byteslice(from, n)
    (n / 20_000).times { s.setbyte(rng.rand(n), rng.rand(256)) }
    s
  end
end

def generate(dir, mib, seed)
  rng = Random.new(seed)
  size = mib << 20
  kinds = %i[random zero periodic text float echo]
  content = +"".b
  while content.bytesize < size
    n = [(64 << 10) + rng.rand(3 << 20), size - content.bytesize].min
    content << stretch(kinds[rng.rand(kinds.size)], n, rng, content)
  end
  meta = '{"units":"mm","tool":"stress"}'
  base_content = content.byteslice(0, 1 << 20) + rng.bytes(1 << 20)
  File.binwrite(File.join(dir, "base.model"), SampleModel.model_file([["meta.json", meta, 8], ["model.dat", base_content, 8]], "CKPT-STRESS"))
  File.binwrite(File.join(dir, "target.model"),
                SampleModel.model_file([["meta.json", meta.sub("stress", "stress 2"), 8], ["model.dat", content, 8]], "CKPT-STRESS"))
end

def same_file?(a, b)
  return false unless File.size(a) == File.size(b)

  File.open(a, "rb") do |fa|
    File.open(b, "rb") do |fb|
      while (x = fa.read(1 << 22))
        return false unless x == fb.read(1 << 22)
      end
    end
  end
  true
end

def timed
  t = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  result = yield
  [result, Process.clock_gettime(Process::CLOCK_MONOTONIC) - t]
end

def run(dir, ext_dir, tag)
  $LOAD_PATH.unshift(ext_dir)
  require "checkpoint_core"
  core = Brenzo::Checkpoint::NativeCore
  base = File.join(dir, "base.model")
  target = File.join(dir, "target.model")
  delta = File.join(dir, "#{tag}.delta")
  rebuilt = File.join(dir, "#{tag}.rebuilt.model")
  created, tc = timed { core.create_delta(base, target, delta) }
  applied, ta = timed { created && core.apply_delta(base, delta, rebuilt) }
  digest, ts = timed { core.geometry_sha256(target) }
  same = applied && same_file?(target, rebuilt)
  ok = created && applied && digest.is_a?(String) && digest.size == 64 && same
  printf("%s: create %.2f s, apply %.2f s, geometry_sha256 %.2f s: %s\n", tag, tc, ta, ts,
         ok ? "ok" : "FAILED (created #{created.inspect}, applied #{applied.inspect}, " \
                     "rebuilt the same #{same.inspect}, fingerprint #{digest.inspect})")
  File.delete(delta) if File.exist?(delta)
  File.delete(rebuilt) if File.exist?(rebuilt)
  exit(ok ? 0 : 1)
end

case ARGV[0]
when "generate" then generate(ARGV.fetch(1), Integer(ARGV.fetch(2)), Integer(ARGV.fetch(3, "17")))
when "run" then run(ARGV.fetch(1), ARGV.fetch(2), ARGV.fetch(3))
else abort "usage: stress.rb generate DIR SIZE_MIB [SEED] | run DIR EXT_DIR TAG"
end
