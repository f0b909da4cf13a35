# frozen_string_literal: true

# The tool's way to the native code: the extension (Brenzo::Checkpoint::
# NativeCore) and the tool's own library, built with it from the same
# objects (Brenzo::Checkpoint::Tool). The tool's library is loaded from
# beside the extension that was loaded (an installed gem, a binary gem's
# per-Ruby-version folder, `rake compile`'s lib/checkpoint_core/, a build
# folder of scripts/build-ext), so that the two always match.
require "rbconfig"
require "checkpoint_core"

module CheckpointDelta # :nodoc: all
  module Native
    module_function

    def tool_library
      name = "checkpoint_core.#{RbConfig::CONFIG["DLEXT"]}"
      loaded = $LOADED_FEATURES.reverse.find { |f| File.basename(f) == name }
      raise LoadError, "cannot find the loaded #{name}, beside which the tool's library lies" unless loaded

      tool = File.join(File.dirname(loaded), "tool.#{RbConfig::CONFIG["DLEXT"]}")
      raise LoadError, "the tool's library #{tool} is missing beside #{loaded}" unless File.file?(tool)

      tool
    end
  end
end

require CheckpointDelta::Native.tool_library unless defined?(Brenzo::Checkpoint::Tool)
