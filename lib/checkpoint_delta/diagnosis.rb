# frozen_string_literal: true

require_relative "formats"

module CheckpointDelta # :nodoc: all
  # Finds, for the arguments of a call that returned false (or nil), the
  # first condition that fails, checking in the order in which the extension
  # works. Each method returns one line naming that condition, or nil when
  # every condition holds.
  module Diagnosis
    module_function

    def create(base_path, target_path, delta_path)
      Source.open(base_path, "base") do |base|
        Source.open(target_path, "target") do |target|
          base_index = ModelIndex.read(base)
          target_index = ModelIndex.read(target)
          content_problem(base_index)
          content_problem(target_index)
          bad = target_index.order.find { |n| !n.dup.force_encoding(Encoding::UTF_8).valid_encoding? }
          if bad
            target.fail!("the entry name #{Text.name(bad)} is not valid UTF-8, which the manifest's JSON " \
                         "cannot hold (create_delta raises JSON::GeneratorError)")
          end
        end
      end
      output_problem(delta_path, "delta")
    rescue Failure => e
      e.message
    end

    def apply(base_path, delta_path, output_path, native: NativeCore)
      Source.open(base_path, "base") do |base|
        Source.open(delta_path, "delta") do |delta|
          base_index = ModelIndex.read(base)
          content_problem(base_index)
          layout = DeltaFile.read(delta)
          names = layout.order_names.empty? ? base_index.order : layout.order_names
          unless decodes?(native, base_path, delta_path)
            count = names.size + (names.include?(ModelIndex::MAIN) ? 0 : 1)
            if count > DeltaFile::ORDER_LIMIT
              delta.fail!("the rebuilt archive would list #{count} entries, more than a ZIP " \
                          "directory without ZIP64 records holds (#{DeltaFile::ORDER_LIMIT})")
            end
            delta.fail!("the model frame does not decode against base #{base_path} (the delta was made " \
                        "against another base, or the frame is damaged inside)")
          end
        end
      end
      output_problem(output_path, "output")
    rescue Failure => e
      e.message
    end

    def fingerprint(path)
      Source.open(path, "model") { |src| content_problem(ModelIndex.read(src)) }
      nil
    rescue Failure => e
      e.message
    end

    def content_problem(index)
      problem = index.main_content_problem
      index.source.fail!(problem) if problem
    end

    # Whether the extension rebuilds the model from these two files: the
    # frame can only be decoded there. The rebuilt file goes to a scratch
    # folder and is removed at once.
    def decodes?(native, base_path, delta_path)
      require "tmpdir"
      Dir.mktmpdir("checkpoint-delta") do |dir|
        native.apply_delta(base_path, delta_path, File.join(dir, "rebuilt.model"))
      end
    rescue StandardError
      false
    end

    # Why the atomic write to `path` would fail: it goes to a new file beside
    # `path`, which is then renamed over it.
    def output_problem(path, role)
      dir = File.dirname(path)
      prefix = "#{role} #{path}:"
      return "#{prefix} its folder #{dir} does not exist" unless File.exist?(dir)
      return "#{prefix} #{dir} is not a folder" unless File.directory?(dir)
      return "#{prefix} is a folder" if File.directory?(path)
      return "#{prefix} its folder #{dir} is not writable" unless File.writable?(dir)

      nil
    end
  end
end
