# frozen_string_literal: true

# The main job on built-in sample data: makes a base model file and an edited
# checkpoint of it, stores the checkpoint as a delta against the base,
# rebuilds it, and checks the rebuilt file's fingerprint.
#   ruby scripts/demo.rb EXT_DIR [KEEP_DIR]   # KEEP_DIR: the delta is copied there
require "zlib"
require "fileutils"
require "tmpdir"

$LOAD_PATH.unshift(ARGV.fetch(0))
keep_dir = ARGV[1]
require "checkpoint_core"
core = Brenzo::Checkpoint::NativeCore

require_relative "sample_model"

# Mesh-like records: a name, float32 vertices on a smooth surface, uint32
# triangle indices.
def mesh_records(count, rng)
  Array.new(count) do |i|
    n = 64 + rng.rand(64)
    verts = Array.new(n * 3) { |k| (Math.sin(i * 0.1 + k * 0.01) * 100).round(2) + rng.rand(0.01).round(3) }
    idx = Array.new(n * 3) { |k| (k / 3 + k % 3) % n }
    ["mesh#{i}".ljust(16, "\0"), [n].pack("V"), verts.pack("e*"), idx.pack("V*")].join.b
  end
end

def timed(label)
  t = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  result = yield
  # A fingerprint is shown whole, anything else as Ruby shows it.
  printf("%-18s %7.3f s  %s\n", label, Process.clock_gettime(Process::CLOCK_MONOTONIC) - t,
         result.is_a?(String) ? result : result.inspect)
  result
end

rng = Random.new(42)
records = mesh_records(6000, rng)
edited = records.dup
(0...edited.size).step(33) { |i| edited[i] = mesh_records(1, rng).first }
edited.insert(100, *mesh_records(20, rng))

base_content = records.join
target_content = edited.join
meta = '{"units":"mm","tool":"demo"}'

Dir.mktmpdir("checkpoint-demo") do |dir|
  base = File.join(dir, "base.model")
  target = File.join(dir, "checkpoint-2.model")
  delta = File.join(dir, "checkpoint-2.delta")
  rebuilt = File.join(dir, "checkpoint-2.rebuilt.model")
  File.binwrite(base, SampleModel.model_file([["meta.json", meta, 8], ["model.dat", base_content, 8]], "CKPT-SAMPLE"))
  File.binwrite(target, SampleModel.model_file([["meta.json", meta.sub("demo", "demo 2"), 8], ["model.dat", target_content, 8]], "CKPT-SAMPLE"))

  puts "checkpoint_core #{core.version} (available: #{core.available?})"
  printf("model.dat content  base %d bytes, checkpoint %d bytes\n", base_content.bytesize, target_content.bytesize)
  ok = timed("create_delta") { core.create_delta(base, target, delta) }
  ok &&= timed("apply_delta") { core.apply_delta(base, delta, rebuilt) }
  want = timed("geometry_sha256") { core.geometry_sha256(target) }
  got = core.geometry_sha256(rebuilt) if ok
  printf("checkpoint file    %d bytes\n", File.size(target))
  printf("delta file         %d bytes (%.1f%% of the checkpoint)\n", File.size(delta), 100.0 * File.size(delta) / File.size(target)) if ok
  puts "fingerprint        #{want}"
  puts "rebuilt            #{got}"
  FileUtils.cp(delta, File.join(keep_dir, "demo.delta")) if ok && keep_dir
  if ok && want && want == got
    puts "OK: the rebuilt checkpoint holds the same model"
  else
    puts "FAILED"
    exit 1
  end
end
