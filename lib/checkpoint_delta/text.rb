# frozen_string_literal: true

module CheckpointDelta # :nodoc: all
  # How the tool shows names, bytes and sizes.
  module Text
    module_function

    # A name from a file, shown readably whatever its bytes.
    def name(bytes)
      s = bytes.dup.force_encoding(Encoding::UTF_8)
      s = s.scrub { |b| format("\\x%02X", b.unpack1("C")) } unless s.valid_encoding?
      s.match?(/[\x00-\x1f"]/) || s.empty? ? s.inspect : s
    end

    def hex(bytes, limit = nil)
      shown = limit ? bytes.byteslice(0, limit) : bytes
      out = shown.unpack1("H*").scan(/../).join(" ").upcase
      limit && bytes.bytesize > limit ? "#{out} ..." : out
    end

    def short(n)
      return "#{n} B" if n < 1024

      value = n.to_f
      %w[KiB MiB GiB].each do |u|
        value /= 1024
        return format("%.1f %s", value, u) if value < 1024 || u == "GiB"
      end
    end

    def size(n)
      return "#{n} bytes" if n < 10 * 1024

      value = n.to_f
      unit = nil
      %w[KiB MiB GiB].each do |u|
        value /= 1024
        unit = u
        break if value < 1024
      end
      format("%d bytes (%.1f %s)", n, value, unit)
    end
  end
end
