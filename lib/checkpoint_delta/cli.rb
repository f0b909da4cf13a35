# frozen_string_literal: true

require "optparse"
require_relative "progress"
require_relative "info_report"

module CheckpointDelta # :nodoc: all
  # A wrong command line. `topic` names the help text whose usage line is
  # shown with the message.
  class UsageError < StandardError
    attr_reader :topic

    def initialize(message, topic = nil)
      super(message)
      @topic = topic
    end
  end

  # A failure already put in words: one line on standard error, exit 1.
  class Failure < StandardError; end

  # The command line of checkpoint-delta. #run returns the exit status:
  # 0 success, 1 failure, 2 usage error, 130 interrupted. Results go to
  # `out`, messages to `err`. Every reason a call gives comes from the
  # native library (Brenzo::Checkpoint::Tool), which runs the same core
  # operations as Brenzo::Checkpoint::NativeCore; nothing here reads a
  # file format.
  class CLI
    PROGRAM = "checkpoint-delta"

    # The files of each call, in argument order, by the names the native
    # library gives them in a reason.
    ROLES = {"create" => %w[base target delta], "apply" => %w[base delta output], "fingerprint" => %w[model]}.freeze

    SUMMARY = <<~TEXT
      Usage: #{PROGRAM} COMMAND [options] ARGUMENTS

      Commands:
        create BASE TARGET DELTA    write a delta from which TARGET is rebuilt given BASE
        apply BASE DELTA OUT        rebuild the model file from BASE and DELTA into OUT
        fingerprint FILE...         the SHA-256 of each model file's model.dat content
        info DELTA                  what a delta file holds, read from its headers only
        diagnose create|apply|fingerprint ARGUMENTS...
                                    run that call without writing its output and say why it fails
        help [COMMAND]              this text, or a command's
        --version                   the tool's release and the extension's build

      "#{PROGRAM} help COMMAND" or "#{PROGRAM} COMMAND --help" describes each
      command. Exit status: 0 success, 1 failure, 2 usage error, 130
      interrupted. Messages and progress go to standard error.
    TEXT

    DIAGNOSE_USAGE = {
      "create" => "Usage: #{PROGRAM} diagnose create BASE TARGET DELTA",
      "apply" => "Usage: #{PROGRAM} diagnose apply BASE DELTA OUT",
      "fingerprint" => "Usage: #{PROGRAM} diagnose fingerprint FILE",
    }.freeze

    HELP = {
      "create" => <<~TEXT,
        Usage: #{PROGRAM} create [--force] [--quiet] [--verbose] BASE TARGET DELTA

        Writes DELTA, from which the model file TARGET can be rebuilt given the
        model file BASE (what Brenzo::Checkpoint::NativeCore.create_delta does).
        DELTA is written through a temporary file beside it and a rename; when
        the call fails or is interrupted, DELTA is left as it was and the reason
        is named. An existing DELTA is replaced only with --force.
      TEXT
      "apply" => <<~TEXT,
        Usage: #{PROGRAM} apply [--force] [--quiet] [--verbose] BASE DELTA OUT

        Rebuilds the model file from BASE and DELTA (made against that same
        base) and writes it to OUT (what Brenzo::Checkpoint::NativeCore.
        apply_delta does), through a temporary file beside OUT and a rename.
        When the call fails or is interrupted, OUT is left as it was and the
        reason is named. An existing OUT is replaced only with --force.
      TEXT
      "fingerprint" => <<~TEXT,
        Usage: #{PROGRAM} fingerprint [--quiet] [--verbose] FILE...

        Prints "SHA256  FILE" for each model file: the SHA-256 of its model.dat
        content (what Brenzo::Checkpoint::NativeCore.geometry_sha256 gives). Two
        files hold the same model exactly when these are equal. For a file that
        has none, says why on standard error; the exit status is then 1.
      TEXT
      "info" => <<~TEXT,
        Usage: #{PROGRAM} info [--json] DELTA

        Shows what a delta file holds, as apply reads it: the container
        (manifest and frame lengths), the manifest (the entries in order, which
        of them the delta carries and their sizes, the preamble) and the model
        frame's header (content size if stated, window size, checksum, number of
        blocks). Reads the header, the manifest and the frame's block headers,
        never the compressed content; says why when apply would refuse the
        delta before decoding its frame.
      TEXT
      "diagnose" => <<~TEXT,
        Usage: #{PROGRAM} diagnose create BASE TARGET DELTA
               #{PROGRAM} diagnose apply BASE DELTA OUT
               #{PROGRAM} diagnose fingerprint FILE

        Given the arguments of a create, apply or fingerprint call, runs that
        call as the tool runs it (an existing output is refused unless --force
        is given) and as the methods of Brenzo::Checkpoint::NativeCore run it,
        all but the final rename (the output, and any file there, are left as
        they were), and prints one line: the file concerned and the reason the
        call fails, or that it succeeds. Exit status 1 when it fails, 0 when it
        succeeds.
      TEXT
      "help" => <<~TEXT,
        Usage: #{PROGRAM} help [COMMAND]

        Describes the commands, or one command.
      TEXT
    }.freeze

    COMMANDS = %w[create apply fingerprint info diagnose].freeze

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
      when "-h", "--help"
        help(nil)
      when "help"
        run_help
      when "--version"
        require_relative "../checkpoint_core/version"
        @out.puts "#{PROGRAM} #{Brenzo::Checkpoint::VERSION} (#{native.version})"
        0
      when *COMMANDS
        send("run_#{command}")
      else
        usage("unknown command #{command.inspect}")
      end
    rescue UsageError => e
      usage(e.message, e.topic || command)
    rescue Failure => e
      fail_with(e.message)
    rescue Interrupt
      interrupted
    rescue StandardError, LoadError, NoMemoryError => e
      fail_with("#{e.class}: #{e.message.lines.first.to_s.chomp}")
    end

    private

    def native
      require_relative "native"
      Brenzo::Checkpoint::NativeCore
    end

    def tool
      require_relative "native"
      Brenzo::Checkpoint::Tool
    end

    def run_help
      opts = options_for("help")
      return help("help") if opts[:help]
      raise UsageError.new("help takes at most one command, got #{@argv.size}", "help") if @argv.size > 1

      help(@argv.first)
    end

    def help(command)
      return usage("unknown command #{command.inspect}", "help") if command && !HELP.key?(command)

      @out.print command ? HELP.fetch(command) + options_text(command) : SUMMARY
      0
    end

    def usage(message, topic = nil)
      @err.puts "#{PROGRAM}: #{message}"
      @err.puts usage_line(topic)
      2
    end

    def usage_line(topic)
      sub = topic&.delete_prefix("diagnose ")
      return DIAGNOSE_USAGE[sub] if topic&.start_with?("diagnose ") && DIAGNOSE_USAGE.key?(sub)
      return HELP[topic].lines.first.strip if HELP.key?(topic)

      "Run \"#{PROGRAM} --help\" for the commands."
    end

    # Ctrl-C: what happened is what the last call says. When its output is
    # in place (the interrupt came as it finished), the work is done.
    def interrupted
      if @work&.written?
        @err.puts "#{PROGRAM}: interrupted after the work was done: #{@written} is written and complete"
        return 0
      end
      @err.puts "#{PROGRAM}: interrupted; nothing was written"
      130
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
      raise UsageError.new(e.message, command)
    end

    def parser(command, opts)
      OptionParser.new do |o|
        o.on("-h", "--help", "this text") { opts[:help] = true }
        if %w[create apply diagnose].include?(command)
          o.on("-f", "--force", "replace an existing output file") { opts[:force] = true }
        end
        if %w[create apply fingerprint].include?(command)
          o.on("-q", "--quiet", "no progress line on standard error") { opts[:quiet] = true }
          o.on("-v", "--verbose", "the sizes of the files and the time taken, on standard error") { opts[:verbose] = true }
        end
        o.on("--json", "one JSON object on standard output") { opts[:json] = true } if command == "info"
      end
    end

    def options_text(command)
      "\nOptions:\n#{parser(command, {}).summarize.join}"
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
        raise UsageError.new("#{command} takes #{want}, got #{@argv.size}", command)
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

    def progress?(opts) = !opts[:quiet] && @err.tty?

    # Runs one call of the native library under a work control, showing
    # its progress. Returns what the call returns: nil or a digest on
    # success, [input, reason] on failure. An existing output is replaced
    # only with --force. CKPT_TEST_INTERRUPT names a point of the work
    # where the tool's tests interrupt it (Work#interrupt_at).
    def call(kind, args, opts, trial: false)
      t = tool
      @work = work = t::Work.new
      @written = args.last
      work.interrupt_at(ENV["CKPT_TEST_INTERRUPT"]) if ENV["CKPT_TEST_INTERRUPT"]
      Progress.show(work, @err, progress?(opts)) do
        kind == :fingerprint ? t.fingerprint(*args, work) : t.public_send(kind, *args, work, trial, opts[:force] == true)
      end
    end

    # "ROLE PATH: REASON" for a failure of the call `command`.
    def describe(command, args, (input, reason))
      index = ROLES.fetch(command).index(input)
      index ? "#{input} #{args[index]}: #{reason}" : reason
    end

    def run_create = run_delta("create")

    def run_apply = run_delta("apply")

    # create BASE TARGET DELTA, or apply BASE DELTA OUT.
    def run_delta(command)
      opts, args = arguments(command, 3)
      return 0 unless opts

      failure, seconds = timed { call(command.to_sym, args, opts) }
      raise Failure, "#{command} failed: #{describe(command, args, failure)}" if failure

      verbose_report(command, args, seconds) if opts[:verbose]
      0
    end

    # The files' sizes and the time, after a create or an apply.
    def verbose_report(command, args, seconds)
      lines = ROLES.fetch(command).zip(args).map { |role, path| "#{role.ljust(7)} #{path}: #{file_size(path)}" }
      if command == "create" && File.size(args[1]).positive?
        lines[-1] += format(" (%.2f%% of the target)", 100.0 * File.size(args[2]) / File.size(args[1]))
      end
      @err.puts(*lines, format("#{command}: %.3f s", seconds))
    end

    def run_fingerprint
      opts, files = arguments("fingerprint", nil)
      return 0 unless opts

      status = 0
      files.each do |file|
        result, seconds = timed { call(:fingerprint, [file], opts) }
        if result.is_a?(String)
          @out.puts "#{result}  #{file}"
          @err.puts format("%s: %s, %.3f s", file, file_size(file), seconds) if opts[:verbose]
        else
          status = 1
          fail_with("no fingerprint: #{describe("fingerprint", [file], result)}")
        end
      end
      status
    end

    def run_diagnose
      opts = options_for("diagnose")
      return help("diagnose") if opts[:help]

      call_name = @argv.shift
      unless DIAGNOSE_USAGE.key?(call_name)
        raise UsageError, call_name ? "diagnose takes create, apply or fingerprint, not #{call_name.inspect}" : "diagnose needs a call: create, apply or fingerprint"
      end
      count = ROLES.fetch(call_name).size
      unless @argv.size == count
        raise UsageError.new("diagnose #{call_name} takes #{count} argument#{"s" if count > 1}, got #{@argv.size}",
                             "diagnose #{call_name}")
      end

      result = call(call_name.to_sym, @argv, {quiet: true, force: opts[:force]}, trial: true)
      if result.is_a?(Array)
        @out.puts describe(call_name, @argv, result)
        1
      else
        @out.puts "#{call_name} succeeds with these arguments (the call ran up to its final rename; nothing was written)"
        0
      end
    end

    def run_info
      opts, (path,) = arguments("info", 1)
      return 0 unless opts

      info = tool.delta_info(path)
      raise Failure, "delta #{path}: #{info.last}" if info.is_a?(Array)

      report = InfoReport.new(path, info)
      opts[:json] ? @out.puts(JSON.generate(report.to_h)) : @out.print(report.text)
      0
    end
  end
end
