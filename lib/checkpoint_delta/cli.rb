# frozen_string_literal: true

require "optparse"
require_relative "formats"
require_relative "diagnosis"

module CheckpointDelta # :nodoc: all
  class UsageError < StandardError; end

  # The command line of checkpoint-delta. #run returns the exit status:
  # 0 success, 1 failure, 2 usage error. Results go to `out`, messages to
  # `err`.
  class CLI
    PROGRAM = "checkpoint-delta"

    SUMMARY = <<~TEXT
      Usage: #{PROGRAM} COMMAND [options] ARGUMENTS

      Commands:
        create BASE TARGET DELTA    write a delta from which TARGET is rebuilt given BASE
        apply BASE DELTA OUT        rebuild the model file from BASE and DELTA into OUT
        fingerprint FILE...         the SHA-256 of each model file's model.dat content
        info DELTA                  what a delta file holds, read from its headers only
        diagnose create|apply|fingerprint ARGUMENTS...
                                    the first condition that makes that call fail
        help [COMMAND]              this text, or a command's

      "#{PROGRAM} COMMAND --help" describes each command. Exit status: 0 success,
      1 failure, 2 usage error. Messages go to standard error.
    TEXT

    HELP = {
      "create" => <<~TEXT,
        Usage: #{PROGRAM} create [--verbose] BASE TARGET DELTA

        Writes DELTA, from which the model file TARGET can be rebuilt given the
        model file BASE (Brenzo::Checkpoint::NativeCore.create_delta). DELTA is
        written through a temporary file beside it and a rename; when the call
        fails, DELTA is left as it was and the condition that failed is named.
      TEXT
      "apply" => <<~TEXT,
        Usage: #{PROGRAM} apply [--verbose] BASE DELTA OUT

        Rebuilds the model file from BASE and DELTA (made against that same
        base) and writes it to OUT (Brenzo::Checkpoint::NativeCore.apply_delta),
        through a temporary file beside OUT and a rename. When the call fails,
        OUT is left as it was and the condition that failed is named.
      TEXT
      "fingerprint" => <<~TEXT,
        Usage: #{PROGRAM} fingerprint [--verbose] FILE...

        Prints "SHA256  FILE" for each model file: the SHA-256 of its model.dat
        content (Brenzo::Checkpoint::NativeCore.geometry_sha256). Two files hold
        the same model exactly when these are equal. For a file that has none,
        says why on standard error; the exit status is then 1.
      TEXT
      "info" => <<~TEXT,
        Usage: #{PROGRAM} info [--json] DELTA

        Shows what a delta file holds: the container (magic, manifest length,
        frame length), the manifest (the entries in order, which of them the
        delta carries and their sizes, the preamble) and the model frame's
        header (content size if stated, window size, checksum flag, number of
        blocks). Reads the header, the manifest and the frame's block headers,
        never the compressed content.
      TEXT
      "diagnose" => <<~TEXT,
        Usage: #{PROGRAM} diagnose create BASE TARGET DELTA
               #{PROGRAM} diagnose apply BASE DELTA OUT
               #{PROGRAM} diagnose fingerprint FILE

        Given the arguments of a create, apply or fingerprint call that failed,
        prints one line naming the first condition that fails, in the order in
        which the call checks them: a path that is missing, empty, unreadable or
        not a regular file; a file that is not a model file or has no model.dat,
        or whose model.dat does not decode; a delta with a wrong magic, a damaged
        manifest, a damaged frame header or a frame that does not fill the rest
        of the file; a frame that does not decode against this base (checked by
        rebuilding into a scratch folder); an output folder that is missing or
        not writable. Exit status 1 when a condition fails, 0 when none does.
      TEXT
      "help" => <<~TEXT,
        Usage: #{PROGRAM} help [COMMAND]

        Describes the commands, or one command.
      TEXT
    }.freeze

    def initialize(argv, out: $stdout, err: $stderr)
      @argv = argv.dup
      @out = out
      @err = err
    end

    def run
      command = @argv.shift
      case command
      when nil
        @err.print SUMMARY
        2
      when "-h", "--help", "help"
        help(@argv.first)
      when "--version"
        @out.puts "#{PROGRAM} #{native.version}"
        0
      when "create", "apply", "fingerprint", "info", "diagnose"
        send("run_#{command}")
      else
        usage("unknown command #{command.inspect}")
      end
    rescue UsageError => e
      usage(e.message, command)
    rescue Failure => e
      fail_with(e.message)
    rescue Interrupt
      130
    rescue StandardError, LoadError, NoMemoryError => e
      fail_with("#{e.class}: #{e.message.lines.first.to_s.chomp}")
    end

    private

    def native
      require "checkpoint_core"
      Brenzo::Checkpoint::NativeCore
    end

    def help(command)
      return usage("unknown command #{command.inspect}") if command && !HELP.key?(command)

      @out.print command ? HELP.fetch(command) + options_text(command) : SUMMARY
      0
    end

    def usage(message, command = nil)
      @err.puts "#{PROGRAM}: #{message}"
      @err.puts command && HELP.key?(command) ? HELP[command].lines.first.strip : "Run \"#{PROGRAM} --help\" for the commands."
      2
    end

    def fail_with(message)
      @err.puts "#{PROGRAM}: #{message}"
      1
    end

    # Parses the command's options out of @argv; returns the options.
    def options_for(command)
      opts = {}
      parser(command, opts).parse!(@argv)
      opts
    rescue OptionParser::ParseError => e
      raise UsageError, e.message
    end

    def parser(command, opts)
      OptionParser.new do |o|
        o.on("-h", "--help", "this text") { opts[:help] = true }
        case command
        when "create", "apply", "fingerprint"
          o.on("-v", "--verbose", "the sizes of the files and the time taken, on standard error") { opts[:verbose] = true }
        when "info"
          o.on("--json", "one JSON object on standard output") { opts[:json] = true }
        end
      end
    end

    def options_text(command)
      lines = parser(command, {}).summarize
      "\nOptions:\n#{lines.join}"
    end

    # Options first; then the arguments, which must be `count` (or at least
    # one when count is nil).
    def arguments(command, count)
      opts = options_for(command)
      if opts[:help]
        help(command)
        return nil
      end
      if count ? @argv.size != count : @argv.empty?
        want = count ? "#{count} argument#{"s" if count > 1}" : "at least one file"
        raise UsageError, "#{command} takes #{want}, got #{@argv.size}"
      end
      [opts, @argv]
    end

    def clock = Process.clock_gettime(Process::CLOCK_MONOTONIC)

    def timed
      t = clock
      result = yield
      [result, clock - t]
    end

    def file_size(path)
      File.size?(path) ? Text.size(File.size(path)) : "missing"
    end

    def run_create
      opts, (base, target, delta) = arguments("create", 3)
      return 0 unless opts

      core = native
      ok, seconds = timed { core.create_delta(base, target, delta) }
      return fail_with("create failed: #{Diagnosis.create(base, target, delta) || "no cause found"}") unless ok

      if opts[:verbose]
        share = File.size(target).positive? ? format(" (%.2f%% of the target)", 100.0 * File.size(delta) / File.size(target)) : ""
        @err.puts "base    #{base}: #{file_size(base)}", "target  #{target}: #{file_size(target)}",
                  "delta   #{delta}: #{file_size(delta)}#{share}", format("create_delta: %.3f s", seconds)
      end
      0
    end

    def run_apply
      opts, (base, delta, output) = arguments("apply", 3)
      return 0 unless opts

      core = native
      ok, seconds = timed { core.apply_delta(base, delta, output) }
      return fail_with("apply failed: #{Diagnosis.apply(base, delta, output, native: core) || "no cause found"}") unless ok

      if opts[:verbose]
        @err.puts "base    #{base}: #{file_size(base)}", "delta   #{delta}: #{file_size(delta)}",
                  "output  #{output}: #{file_size(output)}", format("apply_delta: %.3f s", seconds)
      end
      0
    end

    def run_fingerprint
      opts, files = arguments("fingerprint", nil)
      return 0 unless opts

      core = native
      status = 0
      files.each do |file|
        digest, seconds = timed { core.geometry_sha256(file) }
        if digest
          @out.puts "#{digest}  #{file}"
          @err.puts format("%s: %s, %.3f s", file, file_size(file), seconds) if opts[:verbose]
        else
          status = 1
          fail_with("no fingerprint: #{Diagnosis.fingerprint(file) || "#{file}: no cause found"}")
        end
      end
      status
    end

    def run_diagnose
      opts = options_for("diagnose")
      return help("diagnose") if opts[:help]

      call = @argv.shift
      count = {"create" => 3, "apply" => 3, "fingerprint" => 1}[call] or
        raise UsageError, call ? "diagnose takes create, apply or fingerprint, not #{call.inspect}" : "diagnose needs a call: create, apply or fingerprint"
      raise UsageError, "diagnose #{call} takes #{count} argument#{"s" if count > 1}, got #{@argv.size}" unless @argv.size == count

      line = case call
             when "create" then Diagnosis.create(*@argv)
             when "apply" then Diagnosis.apply(*@argv, native: native)
             else Diagnosis.fingerprint(*@argv)
             end
      if line
        @out.puts line
        1
      else
        @out.puts "no condition fails: #{call} should succeed with these arguments"
        0
      end
    end

    def run_info
      opts, (path,) = arguments("info", 1)
      return 0 unless opts

      Source.open(path, "delta") do |src|
        delta = DeltaFile.read(src)
        if opts[:json]
          @out.puts JSON.generate(InfoReport.new(path, delta).to_h)
        else
          @out.print InfoReport.new(path, delta).text
        end
      end
      0
    end
  end

  # What `info` shows of one delta file.
  class InfoReport
    def initialize(path, delta)
      @path = path
      @delta = delta
    end

    def to_h
      d = @delta
      {"file" => @path.dup.force_encoding(Encoding::UTF_8).scrub, "size" => d.source.size,
       "container" => {"magic" => DeltaFile::MAGIC, "manifest_length" => d.manifest_length,
                       "frame_offset" => d.frame_offset, "frame_length" => d.frame_length},
       "manifest" => manifest_h,
       "frame" => {"offset" => d.frame_offset, "length" => d.frame_length}.merge(d.frame.to_h)}
    end

    def text
      d = @delta
      f = d.frame
      lines = ["delta #{@path}: #{Text.size(d.source.size)}",
               "container",
               "  magic            NEV2",
               "  manifest length  #{Text.size(d.manifest_length)} at offset #{DeltaFile::HEADER}",
               "  frame length     #{Text.size(d.frame_length)} at offset #{d.frame_offset}"]
      lines.concat(manifest_lines)
      lines << "model frame (Zstandard)"
      lines << "  content size     #{f.content_size ? Text.size(f.content_size) : "not stated in the header"}"
      window = f.window_log && f.window_size == 1 << f.window_log ? " (2^#{f.window_log})" : ""
      lines << "  window size      #{Text.size(f.window_size)}#{window}#{" (single segment: the content size)" if f.single_segment}"
      lines << "  checksum         #{f.checksum ? format("yes (%08x)", f.checksum_value) : "no"}"
      lines << "  dictionary id    #{f.dictionary_id.zero? ? "none" : f.dictionary_id}"
      lines << "  blocks           #{f.blocks}; the frame ends at the end of the file"
      lines.join("\n") + "\n"
    end

    private

    def source_of(name, carried)
      return "frame" if name == ModelIndex::MAIN
      return "carried" if carried.key?(name)

      "base"
    end

    def entry_h(name, value, order)
      bytes = ->(key) { value[key].is_a?(String) ? value[key].unpack1("m").bytesize : 0 }
      {"name" => name.scrub, "in_order" => order.empty? || order.include?(name),
       "method" => value["m"], "crc32" => value["c"], "compressed_size" => value["s"],
       "uncompressed_size" => value["u"], "local_header_length" => bytes["hdr_l"],
       "central_header_length" => bytes["hdr_c"], "data_length" => bytes["p"]}
    end

    def manifest_h
      d = @delta
      return nil if d.manifest_length.zero?

      carried = d.carried
      order = d.order_names
      pre = d.preamble
      {"text_length" => d.manifest_text.bytesize, "object" => !d.manifest_hash.nil?,
       "order" => order.map { |n| {"name" => n.scrub, "source" => source_of(n, carried)} },
       "carried" => carried.map { |n, v| entry_h(n, v, order) },
       "preamble" => pre && {"length" => pre.bytesize, "hex" => pre.unpack1("H*")}}
    end

    def manifest_lines
      d = @delta
      if d.manifest_length.zero?
        return ["manifest         none (length 0): the rebuild takes the base's entries, order and preamble"]
      end

      lines = ["manifest         #{Text.size(d.manifest_text.bytesize)} of JSON"]
      unless d.manifest_hash
        lines << "  not a JSON object (#{d.manifest.class.name.downcase}): ignored, as an empty manifest"
        return lines
      end
      carried = d.carried
      order = d.order_names
      if order.empty?
        lines << "  order            none: the base's order, then carried entries the base lacks"
      else
        lines << "  order            #{order.size} entr#{order.size == 1 ? "y" : "ies"}"
        width = [order.map { |n| Text.name(n).size }.max, 14].max
        order.each do |name|
          what = case source_of(name, carried)
                 when "frame" then "content in the model frame"
                 when "carried" then "carried: #{entry_text(carried[name])}"
                 else "from the base"
                 end
          lines << "    #{Text.name(name).ljust(width)}  #{what}"
        end
      end
      dropped = order.empty? ? [] : carried.keys - order
      unless dropped.empty?
        lines << "  carried, not in order (the rebuild leaves them out)"
        dropped.each { |name| lines << "    #{Text.name(name)}  #{entry_text(carried[name])}" }
      end
      if order.empty? && !carried.empty?
        lines << "  carried          #{carried.size}"
        carried.each { |name, v| lines << "    #{Text.name(name)}  #{entry_text(v)}" }
      end
      lines << preamble_line(d.preamble)
      lines
    end

    def entry_text(value)
      h = entry_h("", value, [])
      crc = h["crc32"].is_a?(Integer) ? format("%08x", h["crc32"] & 0xFFFF_FFFF) : h["crc32"].inspect
      "method #{h["method"].inspect}, crc #{crc}, stored #{h["compressed_size"].inspect} bytes, " \
        "#{h["uncompressed_size"].inspect} uncompressed; headers #{h["local_header_length"]} + " \
        "#{h["central_header_length"]} bytes, data #{h["data_length"]} bytes"
    end

    def preamble_line(pre)
      return "  preamble         none: the base's preamble is used" if pre.nil?
      return "  preamble         #{pre.bytesize} bytes, not 69: the base's preamble is used" unless pre.bytesize == ModelIndex::PREAMBLE

      "  preamble         69 bytes: #{Text.hex(pre, 16)}"
    end
  end
end
