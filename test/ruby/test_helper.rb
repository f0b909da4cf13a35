# frozen_string_literal: true

# Loads the built extension (CKPT_EXT_DIR, default build/ext) and offers the
# helpers the Ruby tests share: temporary folders and hand-built model files.
require "minitest/autorun"
require "tmpdir"
require "fileutils"
require "zlib"
require "open3"

ROOT = File.expand_path("../..", __dir__)
# Under the sanitizer pass the runtime is preloaded into this interpreter
# only; the tools that tests run (zip writers, zstd, python) must not inherit
# it. A test that starts another interpreter with the extension passes it on.
SANITIZER_PRELOAD = ENV.delete("LD_PRELOAD")
# The environment for another interpreter that loads the extension.
EXTENSION_ENV = (SANITIZER_PRELOAD ? {"LD_PRELOAD" => SANITIZER_PRELOAD} : {}).freeze
# The same for the checkpoint-delta tool, without the exit-time leak scan:
# in a short tool process that scan now and then crashes in its own tracer
# ("Tracer caught signal 11") while the interpreter's timer thread ends.
# The tool's library is leak-checked in this process instead, where the
# failure-reason tests call it directly.
TOOL_ENV = (SANITIZER_PRELOAD ? EXTENSION_ENV.merge("ASAN_OPTIONS" => "#{ENV.fetch("ASAN_OPTIONS", "")}:detect_leaks=0") : {}).freeze
EXT_DIR = File.expand_path(ENV.fetch("CKPT_EXT_DIR", File.join(ROOT, "build/ext")))
$LOAD_PATH.unshift(EXT_DIR)
require "checkpoint_core"

NativeCore = Brenzo::Checkpoint::NativeCore

# Builds model files: a 69-byte preamble and a ZIP archive whose stored
# offsets count from the end of the preamble.
module ModelBuilder
  PREAMBLE = ("CKPT" + "\x01" * 65).b.freeze

  module_function

  def raw_deflate(data, level = 6)
    z = Zlib::Deflate.new(level, -Zlib::MAX_WBITS)
    out = z.deflate(data.b, Zlib::FINISH)
    z.close
    out
  end

  # entries: hashes with :name, :data and optionally :method (8 default, or
  # 0), :level, :crc, :time, :version (needed to extract), :extra, :comment.
  def model_file(entries, preamble: PREAMBLE, comment: "")
    body = +"".b
    central = +"".b
    entries.each do |e|
      name = e.fetch(:name).b
      data = e.fetch(:data, "").b
      method = e.fetch(:method, 8)
      stored = e.fetch(:stored) { method == 8 ? raw_deflate(data, e.fetch(:level, 6)) : data }.b
      crc = e.fetch(:crc) { Zlib.crc32(data) }
      time = e.fetch(:time, 0x6000)
      version = e.fetch(:version, 20)
      extra = e.fetch(:extra, "").b
      entry_comment = e.fetch(:comment, "").b
      offset = body.bytesize
      body << [0x04034b50, version, 0, method, time, 0x5a21, crc, stored.bytesize, data.bytesize,
               name.bytesize, extra.bytesize].pack("VvvvvvVVVvv") << name << extra << stored
      central << [0x02014b50, 20, version, 0, method, time, 0x5a21, crc, stored.bytesize, data.bytesize,
                  name.bytesize, extra.bytesize, entry_comment.bytesize, 0, 0, 0, offset]
                 .pack("VvvvvvvVVVvvvvvVV") << name << extra << entry_comment
    end
    end_record = [0x06054b50, 0, 0, entries.size, entries.size, central.bytesize, body.bytesize,
                  comment.bytesize].pack("VvvvvVVv") + comment.b
    preamble.b + body + central + end_record
  end

  # A model file whose model.dat holds `content`, with a few other entries.
  def sample(content, others = {"meta.json" => '{"units":"mm"}', "thumb.png" => "\x89PNG" * 40})
    entries = others.map { |name, data| {name: name, data: data} }
    entries.insert(1, {name: "model.dat", data: content})
    model_file(entries)
  end
end

# External tools that some tests drive (zip writers and readers, python, the
# zstd tool, nm). Found on PATH without a shell, so that a missing tool (or a
# platform without a POSIX shell, such as Windows) skips quietly with a reason.
module Tools
  WINDOWS = Gem.win_platform?

  module_function

  def tool?(name)
    exts = WINDOWS ? ENV.fetch("PATHEXT", ".EXE").split(";") + [""] : [""]
    ENV.fetch("PATH", "").split(File::PATH_SEPARATOR).any? do |dir|
      exts.any? { |ext| File.executable?(File.join(dir, name + ext)) && !File.directory?(File.join(dir, name + ext)) }
    end
  end

  def windows? = WINDOWS

  # Runs `script` in a fresh interpreter that may load the extension;
  # returns its combined output and its status.
  def run_ruby_script(script)
    Open3.capture2e(EXTENSION_ENV, RbConfig.ruby, "-e", script)
  end

  # Skips the running test unless every named tool is installed.
  def require_tools(*names)
    missing = names.reject { |n| tool?(n) }
    skip "needs #{missing.join(", ")}" unless missing.empty?
  end

  # Skips the running test on Windows, where a POSIX-only behaviour (FIFOs,
  # permission bits, symbolic links, device nodes) cannot be set up.
  def require_posix(what)
    skip "#{what}: POSIX only" if WINDOWS
  end
end

module TempFiles
  include Tools

  def setup
    super
    @tmp = Dir.mktmpdir("ckpt-test")
  end

  def teardown
    FileUtils.rm_rf(@tmp)
    super
  end

  def path(name)
    File.join(@tmp, name)
  end

  def write(name, bytes)
    File.binwrite(path(name), bytes)
    path(name)
  end

  def leftovers
    Dir.children(@tmp).grep(/\.tmp\./)
  end
end
