# frozen_string_literal: true

# The tool's way to the native code: the extension (Brenzo::Checkpoint::
# NativeCore) and the tool's own library beside it (Brenzo::Checkpoint::
# Tool), from a binary gem's per-Ruby-version folder or from the load path.
require "checkpoint_core"

minor = RUBY_VERSION[/\A\d+\.\d+/]
if File.exist?(File.join(__dir__, "..", "checkpoint_core", minor, "tool.so"))
  require_relative "../checkpoint_core/#{minor}/tool"
else
  require "checkpoint_core/tool"
end
