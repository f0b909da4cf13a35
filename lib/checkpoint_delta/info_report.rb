# frozen_string_literal: true

require "json"
require_relative "text"

module CheckpointDelta # :nodoc: all
  # What `info` shows of one delta: the Hash that the delta reader of the
  # native library returns (Brenzo::Checkpoint::Tool.delta_info), as text
  # or JSON. Every offset, source and rebuild choice comes from there; this
  # only prints.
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
               "  manifest length  #{Text.size(c["manifest_length"])} at offset #{c["manifest_offset"]}",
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

    def manifest_h
      return nil unless manifest

      pre = manifest["preamble"]
      {"text_length" => manifest["text_length"],
       "order" => manifest["order"].map { |e| e.merge("name" => utf8(e["name"])) },
       "carried" => manifest["carried"].map { |e| e.merge("name" => utf8(e["name"])) },
       "preamble" => pre && {"length" => pre.bytesize, "hex" => pre.unpack1("H*"), "from_base" => manifest["preamble_from_base"]}}
    end

    def manifest_lines
      return ["manifest         none (length 0): the rebuild takes the base's entries, order and preamble"] unless manifest

      lines = ["manifest         #{Text.size(manifest["text_length"])} of JSON"]
      carried = manifest["carried"].to_h { |e| [e["name"], e] }
      order = manifest["order"]
      if manifest["order_given"]
        lines << "  order            #{order.size} entr#{order.size == 1 ? "y" : "ies"}"
        width = [order.map { |e| Text.name(e["name"]).size }.max, 14].max
        order.each do |e|
          what = case e["source"]
                 when "frame" then "content in the model frame"
                 when "carried" then "carried: #{entry_text(carried.fetch(e["name"]))}"
                 else "from the base"
                 end
          lines << "    #{Text.name(e["name"]).ljust(width)}  #{what}"
        end
        left_out = manifest["carried"].reject { |e| e["written"] }
        unless left_out.empty?
          lines << "  carried, not in order (the rebuild leaves them out)"
          left_out.each { |e| lines << "    #{Text.name(e["name"])}  #{entry_text(e)}" }
        end
      else
        lines << "  order            none: the base's order, then carried entries the base lacks"
        unless carried.empty?
          lines << "  carried          #{carried.size}"
          carried.each { |name, e| lines << "    #{Text.name(name)}  #{entry_text(e)}" }
        end
      end
      lines << preamble_line
      lines
    end

    def entry_text(e)
      format("method %d, crc %08x, stored %d bytes, %d uncompressed; headers %d + %d bytes, data %d bytes",
             e["method"], e["crc32"], e["compressed_size"], e["uncompressed_size"],
             e["local_header_length"], e["central_header_length"], e["data_length"])
    end

    def preamble_line
      pre = manifest["preamble"]
      return "  preamble         none: the base's preamble is used" if pre.nil?
      return "  preamble         #{pre.bytesize} bytes, not #{manifest["preamble_size"]}: the base's preamble is used" if manifest["preamble_from_base"]

      "  preamble         #{pre.bytesize} bytes: #{Text.hex(pre, 16)}"
    end
  end
end
