# frozen_string_literal: true

require "json"

module CheckpointDelta # :nodoc: all
  # What `info` shows of one delta: the Hash that the delta reader of the
  # native library returns (Brenzo::Checkpoint::Tool.delta_info), as text
  # or JSON. Nothing of the format is read here.
  class InfoReport
    def initialize(path, info)
      @path = path
      @info = info
    end

    def to_h
      i = @info
      {"file" => utf8(@path), "size" => i["size"],
       "container" => i["container"],
       "manifest" => manifest_h,
       "frame" => {"offset" => i["container"]["frame_offset"], "length" => i["container"]["frame_length"]}.merge(i["frame"])}
    end

    def text
      c = @info["container"]
      f = @info["frame"]
      lines = ["delta #{@path}: #{Text.size(@info["size"])}",
               "container",
               "  magic            #{c["magic"]}",
               "  manifest length  #{Text.size(c["manifest_length"])} at offset #{c["frame_offset"] - c["manifest_length"]}",
               "  frame length     #{Text.size(c["frame_length"])} at offset #{c["frame_offset"]}"]
      lines.concat(manifest_lines)
      lines << "model frame (Zstandard)"
      lines << "  content size     #{f["content_size"] ? Text.size(f["content_size"]) : "not stated in the header"}"
      window = f["window_size"]
      power = window.positive? && (window & (window - 1)).zero? ? " (2^#{window.bit_length - 1})" : ""
      lines << "  window size      #{Text.size(window)}#{power}#{" (single segment: the content size)" if f["single_segment"]}"
      lines << "  checksum         #{f["checksum"] ? format("yes (%08x)", f["checksum_value"]) : "no"}"
      lines << "  dictionary id    #{f["dictionary_id"].zero? ? "none" : f["dictionary_id"]}"
      lines << "  blocks           #{f["blocks"]}; the frame ends at the end of the file"
      lines.join("\n") + "\n"
    end

    private

    def utf8(s) = s.dup.force_encoding(Encoding::UTF_8).scrub

    def manifest = @info["manifest"]

    def carried = manifest["carried"].to_h { |e| [e["name"], e] }

    def source_of(name, carried)
      return "frame" if name == Brenzo::Checkpoint::Tool::MAIN_ENTRY
      return "carried" if carried.key?(name)

      "base"
    end

    def entry_h(entry, order)
      entry.merge("name" => utf8(entry["name"]), "in_order" => order.empty? || order.include?(entry["name"]))
    end

    def manifest_h
      return nil unless manifest

      order = manifest["order"]
      by_name = carried
      pre = manifest["preamble"]
      {"text_length" => manifest["text_length"],
       "order" => order.map { |n| {"name" => utf8(n), "source" => source_of(n, by_name)} },
       "carried" => manifest["carried"].map { |e| entry_h(e, order) },
       "preamble" => pre && {"length" => pre.bytesize, "hex" => pre.unpack1("H*")}}
    end

    def manifest_lines
      return ["manifest         none (length 0): the rebuild takes the base's entries, order and preamble"] unless manifest

      lines = ["manifest         #{Text.size(manifest["text_length"])} of JSON"]
      by_name = carried
      order = manifest["order"]
      if order.empty?
        lines << "  order            none: the base's order, then carried entries the base lacks"
      else
        lines << "  order            #{order.size} entr#{order.size == 1 ? "y" : "ies"}"
        width = [order.map { |n| Text.name(n).size }.max, 14].max
        order.each do |name|
          what = case source_of(name, by_name)
                 when "frame" then "content in the model frame"
                 when "carried" then "carried: #{entry_text(by_name[name])}"
                 else "from the base"
                 end
          lines << "    #{Text.name(name).ljust(width)}  #{what}"
        end
      end
      dropped = order.empty? ? [] : by_name.keys - order
      unless dropped.empty?
        lines << "  carried, not in order (the rebuild leaves them out)"
        dropped.each { |name| lines << "    #{Text.name(name)}  #{entry_text(by_name[name])}" }
      end
      if order.empty? && !by_name.empty?
        lines << "  carried          #{by_name.size}"
        by_name.each { |name, e| lines << "    #{Text.name(name)}  #{entry_text(e)}" }
      end
      lines << preamble_line(manifest["preamble"])
      lines
    end

    def entry_text(e)
      format("method %d, crc %08x, stored %d bytes, %d uncompressed; headers %d + %d bytes, data %d bytes",
             e["method"], e["crc32"], e["compressed_size"], e["uncompressed_size"],
             e["local_header_length"], e["central_header_length"], e["data_length"])
    end

    def preamble_line(pre)
      return "  preamble         none: the base's preamble is used" if pre.nil?
      size = Brenzo::Checkpoint::Tool::PREAMBLE_SIZE
      return "  preamble         #{pre.bytesize} bytes, not #{size}: the base's preamble is used" unless pre.bytesize == size

      "  preamble         #{size} bytes: #{Text.hex(pre, 16)}"
    end
  end
end
