# frozen_string_literal: true

require_relative "test_helper"
require_relative "cli_test"

# The tool on a terminal: a progress line while it works, and Ctrl-C
# (SIGINT to the process) that stops the work at once, leaves the output
# as it was and removes the temporary file.
class InterruptTest < Minitest::Test
  include TempFiles
  include ToolRunner

  # A pair whose calls take a second or so: stored content (nothing for
  # Ruby to deflate), half of it random, and an eighth of the target's
  # random bytes new, so that making the delta has matching to do.
  def make_large_pair
    r = Random.new(11)
    block = r.bytes(1 << 20)
    half = 1 << 19
    content = Array.new(96) { |i| block.byteslice((i * 4099) % half, half) + r.bytes(half) }.join
    @base = write("base.model", ModelBuilder.model_file([{name: "model.dat", data: content, method: 0}]))
    content = Array.new(96) do |i|
      block.byteslice((i * 4099) % half, half) + (i % 4 == 1 ? r.bytes(half) : content.byteslice((2 * i + 1) * half, half))
    end.join
    content[1000, 5] = "edit!"
    @target = write("target.model", ModelBuilder.model_file([{name: "model.dat", data: content, method: 0}]))
  end

  def setup
    super
    require_posix("a pseudo-terminal and SIGINT")
    require "pty"
    require "io/wait"
    make_large_pair
  end

  # Runs the tool on a pseudo-terminal; yields the pid and the output read
  # so far each time more arrives, until the block returns true. Returns
  # all the output and the exit status.
  def on_terminal(*args)
    output = +""
    status = nil
    PTY.spawn(TOOL_ENV, RbConfig.ruby, "--disable-gems", "-I", EXT_DIR, TOOL, *args, chdir: @tmp) do |r, _w, pid|
      done = false
      loop do
        break unless r.wait_readable(30)

        output << r.readpartial(4096)
        done ||= yield(pid, output) if block_given?
      rescue EOFError, Errno::EIO
        break
      end
      _, status = Process.wait2(pid)
    end
    [output, status]
  end

  def test_progress_on_a_terminal_only
    out, status = on_terminal("create", @base, @target, path("d.delta"))
    assert_equal 0, status.exitstatus, out
    lines = out.split(/\r\n?|\n/).reject(&:empty?)
    shown = lines.grep(/\A(?:\e\[K)?(reading|inflating|compressing|decompressing|deflating|writing) (base|target|delta|output) +[\d.]+ (?:B|KiB|MiB) of [\d.]+ (?:B|KiB|MiB) \(\d+%\)/)
    refute_empty shown, "a progress line: #{out.inspect}"
    assert_match(/\r\e\[K\z/, out, "the line is cleared at the end")
    refute_match(/\n/, out.strip, "one line, redrawn in place")

    out, status = on_terminal("apply", "--quiet", @base, path("d.delta"), path("o.model"))
    assert_equal [0, ""], [status.exitstatus, out], "--quiet shows nothing"
    # Standard error that is a pipe gets none.
    run = tool("apply", @base, path("d.delta"), path("p.model"))
    assert_equal [0, ""], [run.code, run.err]
  end

  # Ctrl-C at any moment: exit 130 with the output as it was, or, when the
  # interrupt came as the work finished, exit 0 with the output complete.
  def assert_interrupt_reported(command, status, out, complete)
    if status.exitstatus == 130
      assert_match(/checkpoint-delta: interrupted; nothing was written/, out, command)
      assert_equal "old output", File.binread(path("out")), "#{command}: the output is as it was"
    else
      assert_equal 0, status.exitstatus, "#{command}: #{out.inspect}"
      assert_equal complete, File.binread(path("out")), "#{command}: the output is complete"
    end
    assert_empty leftovers, "#{command}: no temporary file"
  end

  # The model file that apply rebuilds from d.delta.
  def rebuilt
    assert NativeCore.apply_delta(@base, path("d.delta"), path("rebuilt.model"))
    File.binread(path("rebuilt.model")).tap { File.delete(path("rebuilt.model")) }
  end

  def test_interrupt_stops_create_and_apply
    assert NativeCore.create_delta(@base, @target, path("d.delta"))
    complete = {"create" => File.binread(path("d.delta")), "apply" => rebuilt}
    {"create" => [@base, @target], "apply" => [@base, path("d.delta")]}.each do |command, inputs|
      # Each command starts from the old output: the one before may have
      # finished and replaced it.
      output = write("out", "old output")
      signalled = false
      out, status = on_terminal(command, "--force", *inputs, output) do |pid, text|
        # At the first progress line: the work is under way.
        next false unless text.match?(/ of [\d.]+ [KM]iB/)

        Process.kill("INT", pid)
        signalled = true
      end
      assert signalled, "#{command}: progress was shown before the end: #{out.inspect}"
      assert_interrupt_reported(command, status, out, complete.fetch(command))
    end
  end

  # An interrupt timed at the output's rename (the work control's test
  # hook): just before it nothing is written; just after it the output is
  # in place, and the tool says so and succeeds.
  def test_interrupt_at_the_rename_reports_what_happened
    assert NativeCore.create_delta(@base, @target, path("d.delta"))
    complete = {"create" => File.binread(path("d.delta")), "apply" => rebuilt}
    {"create" => [@base, @target], "apply" => [@base, path("d.delta")]}.each do |command, inputs|
      {"before_rename" => 130, "after_rename" => 0}.each do |point, code|
        write("out", "old output")
        run = tool(command, "--force", *inputs, path("out"), env: {"CKPT_TEST_INTERRUPT" => point})
        label = "#{command} at #{point}"
        assert_equal [code, 1], [run.code, run.err.lines.size], "#{label}: #{run.err}"
        if code.zero?
          assert_equal "checkpoint-delta: interrupted after the work was done: #{path("out")} is written and complete\n",
                       run.err, label
          assert_equal complete.fetch(command), File.binread(path("out")), label
        else
          assert_equal "checkpoint-delta: interrupted; nothing was written\n", run.err, label
          assert_equal "old output", File.binread(path("out")), label
        end
        assert_empty leftovers, label
      end
    end
  end
end
