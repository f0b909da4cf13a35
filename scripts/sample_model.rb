# frozen_string_literal: true

# Model files built from nothing, for the demo and the threads stress check:
# a ZIP behind a 69-byte preamble whose offsets count from the preamble's
# end, every deflated entry at zlib's level 1 (as the host stores
# "model.dat").
require "zlib"

module SampleModel
  module_function

  def raw_deflate(data, level = 1)
    z = Zlib::Deflate.new(level, -Zlib::MAX_WBITS)
    out = z.deflate(data, Zlib::FINISH)
    z.close
    out
  end

  # entries: [name, data, method (0 stored, 8 deflated)]; `mark` opens the
  # preamble.
  def model_file(entries, mark)
    body = +"".b
    central = +"".b
    entries.each do |name, data, method|
      stored = method == 8 ? raw_deflate(data) : data
      header = [20, 0, method, 0, 0x5a21, Zlib.crc32(data), stored.bytesize, data.bytesize, name.bytesize]
      central << [0x02014b50, 20, *header, 0, 0, 0, 0, 0, body.bytesize].pack("VvvvvvvVVVvvvvvVV") << name
      body << [0x04034b50, *header, 0].pack("VvvvvvVVVvv") << name << stored
    end
    mark.ljust(69, "\0").b + body + central +
      [0x06054b50, 0, 0, entries.size, entries.size, central.bytesize, body.bytesize, 0].pack("VvvvvVVv")
  end
end
