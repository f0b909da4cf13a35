# frozen_string_literal: true

require "zlib"
require "json"

module CheckpointDelta # :nodoc: all
  # A condition that makes a file unusable. The message is one line that
  # names the file's role and path.
  class Failure < StandardError; end

  # Random access to one input file by offset. Opening makes the checks that
  # the extension's whole-file read makes: a regular file, not empty, below
  # 2 GiB, that can be opened.
  class Source
    READ_LIMIT = 0x7FFF_FFFF

    attr_reader :path, :role, :size

    def self.open(path, role)
      src = new(path, role)
      return src unless block_given?

      begin
        yield src
      ensure
        src.close
      end
    end

    def initialize(path, role)
      @path = path
      @role = role
      stat = begin
        File.stat(path)
      rescue Errno::ENOENT, Errno::ENOTDIR
        fail!(File.symlink?(path) ? "no such file (a dangling link)" : "no such file")
      rescue SystemCallError => e
        fail!("cannot be read (#{errno_text(e)})")
      end
      fail!("is a folder, not a file") if stat.directory?
      fail!("is not a regular file") unless stat.file?
      begin
        @io = File.open(path, "rb")
      rescue SystemCallError => e
        fail!("cannot be read (#{errno_text(e)})")
      end
      @size = @io.size
      fail!("is empty") if @size.zero?
      fail!("is #{@size} bytes; files of 2 GiB (#{READ_LIMIT + 1} bytes) or more cannot be read") if @size > READ_LIMIT
    rescue Failure
      close
      raise
    end

    def close
      @io&.close
      @io = nil
    end

    # Exactly `length` bytes from `offset`; the caller has checked that they
    # lie within the file.
    def read_at(offset, length)
      return "".b if length.zero?

      @io.sysseek(offset)
      out = @io.sysread(length)
      out << @io.sysread(length - out.bytesize) while out.bytesize < length
      out
    rescue EOFError, SystemCallError
      fail!("changed or could not be read while it was examined")
    end

    # Yields the `length` bytes from `offset` in pieces.
    def each_chunk(offset, length, chunk = 1 << 20)
      done = 0
      while done < length
        n = [chunk, length - done].min
        yield read_at(offset + done, n)
        done += n
      end
    end

    def fail!(reason)
      raise Failure, "#{role} #{path}: #{reason}"
    end

    private

    def errno_text(error)
      error.class.new.message
    end
  end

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

    def size(n)
      return "#{n} bytes" if n < 10 * 1024

      units = %w[KiB MiB GiB]
      value = n.to_f
      unit = nil
      units.each do |u|
        value /= 1024
        unit = u
        break if value < 1024
      end
      format("%d bytes (%.1f %s)", n, value, unit)
    end
  end

  # What the extension's ZIP reader takes from a model file, read from disk
  # piece by piece: the archive's end record, its directory and the places
  # of the local headers and stored data.
  class ModelIndex
    PREAMBLE = 69
    END_RECORD = 22
    CENTRAL = 46
    LOCAL = 30
    END_SIGNATURE = "PK\x05\x06".b.freeze
    CENTRAL_SIGNATURE = 0x02014B50
    MAIN = "model.dat".b.freeze
    MAX_CONTENT = 0xFFFF_FFFF
    SCAN_CHUNK = 1 << 20

    # One directory entry: the fields of its central header, where its local
    # header starts, and where its stored data starts (nil when the local
    # header or the data does not lie within the file).
    Entry = Struct.new(:name, :method, :crc32, :compressed_size, :uncompressed_size,
                       :local_offset, :local_header_size, :payload_offset, keyword_init: true)

    attr_reader :source, :order, :entries

    def self.read(source)
      new(source).tap(&:read)
    end

    def initialize(source)
      @source = source
      @order = []
      @entries = {}
    end

    def preamble = source.read_at(0, PREAMBLE)

    def main = entries[MAIN]

    def read
      size = source.size
      if size < PREAMBLE + END_RECORD
        source.fail!("is not a model file: #{size} bytes, fewer than the #{PREAMBLE + END_RECORD} of the " \
                     "#{PREAMBLE}-byte preamble and a ZIP end record")
      end
      record = find_end_record or
        source.fail!("is not a model file: no ZIP end record after the #{PREAMBLE}-byte preamble")
      pos = PREAMBLE + source.read_at(record + 16, 4).unpack1("V")
      pos = read_entry(pos, size) while pos && pos < record
      return if entries.key?(MAIN)

      source.fail!("is not a model file: no ZIP directory entry could be read") if order.empty?
      names = order.uniq.first(6).map { |n| Text.name(n) }
      names[5] = "..." if names.size > 5
      source.fail!("has no model.dat entry (its entries: #{names.join(", ")})")
    end

    # The checks that extracting model.dat makes; nil when its content
    # decodes, else the reason.
    def main_content_problem
      e = main
      if e.payload_offset.nil? && !e.compressed_size.zero?
        return "model.dat's stored data (#{e.compressed_size} bytes) does not lie within the file"
      end
      return nil unless e.method == 8
      return "model.dat's deflate data is empty" if e.compressed_size.zero?

      decoded = inflated_size(e.payload_offset, e.compressed_size, Zlib::MAX_WBITS + 32) ||
                inflated_size(e.payload_offset, e.compressed_size, -Zlib::MAX_WBITS)
      return "model.dat's deflate data does not decode" if decoded.nil?
      return "model.dat decodes to #{decoded} bytes, more than the 4 GiB a model can hold" if decoded > MAX_CONTENT

      nil
    end

    private

    # The end record is the last signature from the end at which a whole
    # record fits, as far back as the end of the preamble.
    def find_end_record
      hi = source.size - END_RECORD
      while hi >= PREAMBLE
        lo = [hi - SCAN_CHUNK + 1, PREAMBLE].max
        at = source.read_at(lo, hi - lo + END_SIGNATURE.bytesize).rindex(END_SIGNATURE)
        return lo + at if at

        hi = lo - 1
      end
      nil
    end

    # Reads the directory header at `pos`; the position of the next one, or
    # nil where the reader stops.
    def read_entry(pos, size)
      return nil unless fits?(pos, CENTRAL, size)

      h = source.read_at(pos, CENTRAL)
      return nil unless h.unpack1("V") == CENTRAL_SIGNATURE

      name_len, extra_len, comment_len = h.unpack("@28vvv")
      return nil unless fits?(pos + CENTRAL, name_len, size)

      total = CENTRAL + name_len + extra_len + comment_len
      return nil unless fits?(pos, total, size)

      method, crc, csize, usize = h.unpack("@10v@16VVV")
      entry = Entry.new(name: source.read_at(pos + CENTRAL, name_len), method: method, crc32: crc,
                        compressed_size: csize, uncompressed_size: usize,
                        local_offset: PREAMBLE + h.unpack1("@42V"))
      locate_local(entry, size)
      order << entry.name
      entries[entry.name] = entry
      pos + total
    end

    def locate_local(entry, size)
      local = entry.local_offset
      return unless fits?(local, LOCAL, size)

      n, e = source.read_at(local + 26, 4).unpack("vv")
      header = LOCAL + n + e
      return unless fits?(local, header, size)

      entry.local_header_size = header
      entry.payload_offset = local + header if fits?(local + header, entry.compressed_size, size)
    end

    def fits?(pos, len, size) = pos <= size && len <= size - pos

    # The decoded length when one stream of this kind decodes to its end.
    def inflated_size(offset, length, window_bits)
      z = Zlib::Inflate.new(window_bits)
      total = 0
      source.each_chunk(offset, length) do |chunk|
        z.inflate(chunk) { |out| total += out.bytesize }
        break if z.finished?
      end
      z.finished? ? total : nil
    rescue Zlib::Error
      nil
    ensure
      z&.close
    end
  end

  # The header of the model frame (one Zstandard frame) and the walk over its
  # block headers, which tells a complete frame from a cut-off one without
  # reading the blocks.
  class FrameInfo
    MAGIC = 0xFD2FB528
    SKIPPABLE_MASK = 0xFFFFFFF0
    SKIPPABLE = 0x184D2A50
    BLOCK_SIZE_MAX = 128 * 1024
    WINDOW_LOG_MAX = 31
    MAX_CONTENT = 0xFFFF_FFFF
    WALK_WINDOW = 512

    attr_reader :header_length, :content_size, :window_size, :window_log, :single_segment,
                :checksum, :dictionary_id, :blocks, :max_content, :checksum_value

    # Reads the header of the frame that occupies `length` bytes from
    # `offset` of `source`, then walks its blocks.
    def self.read(source, offset, length)
      new(source, offset, length).tap(&:read)
    end

    def initialize(source, offset, length)
      @source = source
      @offset = offset
      @length = length
    end

    def read
      parse_header
      walk_blocks
      check_content_size
    end

    def to_h
      {"header_length" => header_length, "content_size" => content_size, "window_size" => window_size,
       "single_segment" => single_segment, "checksum" => checksum, "dictionary_id" => dictionary_id,
       "blocks" => blocks}
    end

    private

    def damaged(reason) = @source.fail!("damaged model frame header: #{reason}")

    def cut(reason) = @source.fail!("the model frame does not fill the rest of the file: #{reason}")

    def parse_header
      @source.fail!("the model frame is missing: nothing follows the manifest") if @length.zero?
      head = @source.read_at(@offset, [@length, 18].min)
      damaged("only #{@length} bytes, too few for a Zstandard frame") if @length < 4
      magic = head.unpack1("V")
      damaged("it is a skippable frame, which holds no content") if (magic & SKIPPABLE_MASK) == SKIPPABLE
      damaged("it does not begin with the Zstandard magic 28 B5 2F FD (found #{Text.hex(head, 4)})") unless magic == MAGIC
      cut("it is cut off after the magic number") if @length < 5

      fhd = head.getbyte(4)
      damaged("the reserved bit of its descriptor is set") if fhd[3] == 1
      fcs_flag = fhd >> 6
      @single_segment = fhd[5] == 1
      @checksum = fhd[2] == 1
      dict_len = [0, 1, 2, 4][fhd & 3]
      fcs_len = [@single_segment ? 1 : 0, 2, 4, 8][fcs_flag]
      @header_length = 5 + (@single_segment ? 0 : 1) + dict_len + fcs_len
      if head.bytesize < @header_length
        cut("its header needs #{@header_length} bytes and only #{@length} are there")
      end

      pos = 5
      unless @single_segment
        wd = head.getbyte(pos)
        pos += 1
        @window_log = 10 + (wd >> 3)
        base = 1 << @window_log
        @window_size = base + (base / 8) * (wd & 7)
        if @window_log > WINDOW_LOG_MAX
          damaged("it asks for a window of 2^#{@window_log} bytes, more than the 2^#{WINDOW_LOG_MAX} a reader accepts")
        end
      end
      @dictionary_id = dict_len.zero? ? 0 : little_endian(head.byteslice(pos, dict_len))
      pos += dict_len
      @content_size = case fcs_len
                      when 0 then nil
                      when 2 then little_endian(head.byteslice(pos, 2)) + 256
                      else little_endian(head.byteslice(pos, fcs_len))
                      end
      @window_size = @content_size if @single_segment
    end

    # Block headers are read through a small window, so that small blocks
    # cost no read each and large ones are skipped over.
    def walk_blocks
      block_max = [@window_size, BLOCK_SIZE_MAX].min
      pos = @offset + @header_length
      stop = @offset + @length
      window = "".b
      window_at = 0
      @blocks = 0
      @max_content = 0
      loop do
        n = @blocks + 1
        cut("it is cut off in the header of block #{n}") if stop - pos < 3
        if pos < window_at || pos + 3 > window_at + window.bytesize
          window_at = pos
          window = @source.read_at(pos, [WALK_WINDOW, stop - pos].min)
        end
        i = pos - window_at
        header = window.getbyte(i) | (window.getbyte(i + 1) << 8) | (window.getbyte(i + 2) << 16)
        pos += 3
        type = (header >> 1) & 3
        size = header >> 3
        @source.fail!("damaged model frame: block #{n} has the reserved block type") if type == 3
        stored = type == 1 ? 1 : size
        @max_content += type == 2 ? block_max : size
        cut("block #{n} holds #{stored} bytes but only #{stop - pos} remain") if stop - pos < stored
        pos += stored
        @blocks = n
        break if header.allbits?(1)
      end
      if @checksum
        cut("it is cut off before its 4-byte checksum") if stop - pos < 4
        @checksum_value = little_endian(@source.read_at(pos, 4))
        pos += 4
      end
      cut("#{stop - pos} bytes follow the end of the frame") if pos != stop
    end

    def check_content_size
      return if @content_size.nil?

      if @content_size > @max_content
        damaged("it states #{@content_size} bytes of content, more than its blocks can hold (#{@max_content})")
      end
      damaged("it states #{@content_size} bytes of content, more than the 4 GiB a model can hold") if @content_size > MAX_CONTENT
    end

    def little_endian(bytes) = bytes.bytes.each_with_index.sum { |b, i| b << (8 * i) }
  end

  # The container of a delta file: the 8-byte header ("NEV2" and the
  # manifest length M), the zlib-compressed JSON manifest, and the model
  # frame, which runs to the end of the file.
  class DeltaFile
    MAGIC = "NEV2".b.freeze
    HEADER = 8
    ORDER_LIMIT = 0xFFFF

    attr_reader :source, :manifest_length, :frame_offset, :frame_length, :manifest_text, :manifest, :frame

    def self.read(source)
      new(source).tap(&:read)
    end

    def initialize(source)
      @source = source
    end

    def read
      read_container
      read_manifest
      @frame = FrameInfo.read(source, frame_offset, frame_length)
    end

    def read_container
      size = source.size
      source.fail!("is #{size} bytes, shorter than the #{HEADER}-byte header of a delta") if size < HEADER
      head = source.read_at(0, HEADER)
      unless head.start_with?(MAGIC)
        found = head.byteslice(0, 4)
        shown = found.match?(/\A[\x20-\x7e]{4}\z/n) ? %( "#{found}") : ""
        source.fail!("is not a delta: it begins with #{Text.hex(found)}#{shown}, not 4E 45 56 32 \"NEV2\"")
      end
      @manifest_length = head.unpack1("@4V")
      if @manifest_length > size - HEADER
        source.fail!("damaged manifest: its length field says #{@manifest_length} bytes, " \
                     "but only #{size - HEADER} follow the header")
      end
      @frame_offset = HEADER + @manifest_length
      @frame_length = size - @frame_offset
    end

    # The manifest as the extension takes it: a zlib stream (or, failing
    # that, raw deflate) of JSON text; an absent manifest (M = 0) is empty.
    def read_manifest
      return if manifest_length.zero?

      packed = source.read_at(HEADER, manifest_length)
      @manifest_text = inflate(packed, Zlib::MAX_WBITS + 32) || inflate(packed, -Zlib::MAX_WBITS) or
        source.fail!("damaged manifest: its #{manifest_length} bytes are no complete zlib stream")
      @manifest_text.force_encoding(Encoding::UTF_8)
      @manifest = begin
        JSON.parse(@manifest_text)
      rescue JSON::ParserError => e
        source.fail!("damaged manifest: it is not JSON (#{e.message.lines.first.to_s.strip[0, 80]})")
      end
      check_manifest
    end

    # The manifest's members as the rebuild uses them.
    def order_names
      order = manifest_hash && manifest_hash["order"]
      order.is_a?(Array) ? order.grep(String) : []
    end

    def carried
      files = manifest_hash && manifest_hash["files"]
      files.is_a?(Hash) ? files.select { |_, v| v.is_a?(Hash) } : {}
    end

    def preamble
      h = manifest_hash && manifest_hash["h69"]
      h.is_a?(String) ? h.unpack1("m") : nil
    end

    def manifest_hash = manifest.is_a?(Hash) ? manifest : nil

    private

    def inflate(bytes, window_bits)
      z = Zlib::Inflate.new(window_bits)
      out = z.inflate(bytes)
      z.finished? ? out : nil
    rescue Zlib::Error
      nil
    ensure
      z&.close
    end

    # What would make apply_delta raise while it reads the manifest.
    def check_manifest
      return unless manifest_hash

      order = manifest_hash["order"]
      if order.is_a?(Array) && (bad = order.grep(String).find { |n| n.include?("\0") })
        source.fail!("damaged manifest: the entry name #{Text.name(bad)} in \"order\" holds a zero byte")
      end
      files = manifest_hash["files"]
      return unless files.is_a?(Hash)

      files.each do |name, value|
        source.fail!("damaged manifest: the entry name #{Text.name(name)} in \"files\" holds a zero byte") if name.include?("\0")
        next unless value.is_a?(Hash)

        %w[c s u].each do |key|
          next if unsigned?(value[key])

          what = value.key?(key) ? "has #{value[key].inspect[0, 40]} as" : "lacks"
          source.fail!("damaged manifest: the carried entry #{Text.name(name)} #{what} \"#{key}\", " \
                       "which must be an unsigned number")
        end
      end
    end

    def unsigned?(v)
      case v
      when Integer then v >= -(2**63) && v < 2**64
      when Float then v.finite? && v > -(2.0**63) - 1 && v < 2.0**64
      else false
      end
    end
  end
end
