# frozen_string_literal: true

# Loads the compiled extension, which defines Brenzo::Checkpoint::NativeCore
# (and loads the interpreter's json library). A binary gem ships one library
# per Ruby minor version, in checkpoint_core/<major.minor>/; a gem compiled
# on install, and a source checkout after `rake compile`, have it in
# checkpoint_core/. Nothing else is defined here.
if File.exist?(File.join(__dir__, "checkpoint_core", RUBY_VERSION[/\A\d+\.\d+/], "checkpoint_core.so"))
  require_relative "checkpoint_core/#{RUBY_VERSION[/\A\d+\.\d+/]}/checkpoint_core"
else
  require "checkpoint_core/checkpoint_core"
end
