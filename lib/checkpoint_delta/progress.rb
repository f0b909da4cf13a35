# frozen_string_literal: true

require_relative "text"

module CheckpointDelta # :nodoc: all
  # One line on a terminal that shows how far a call has got: the step, the
  # file it works on and the bytes done of the total, redrawn a few times a second by a thread of
  # its own while the call runs without the interpreter's lock. Shows
  # nothing on anything but a terminal.
  class Progress
    INTERVAL = 0.25

    def self.show(work, io, enabled)
      return yield unless enabled

      progress = new(work, io)
      begin
        yield
      ensure
        progress.finish
      end
    end

    def initialize(work, io)
      @work = work
      @io = io
      @shown = false
      @thread = Thread.new do
        loop do
          sleep INTERVAL
          draw
        end
      end
    end

    def finish
      @thread.kill
      @thread.join
      @io.print "\r\e[K" if @shown
    end

    private

    def draw
      step, done, total, file = @work.progress
      return unless step

      step = "#{step} #{file}" if file
      text = total.positive? ? format("%-20s %s of %s (%d%%)", step, Text.short(done), Text.short(total), 100 * done / total) : step
      @io.print "\r#{text}\e[K"
      @io.flush
      @shown = true
    end
  end
end
