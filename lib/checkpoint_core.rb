# frozen_string_literal: true

# Loads the compiled extension, which defines Brenzo::Checkpoint::NativeCore
# (and loads the interpreter's json library). A binary gem ships one library
# per Ruby minor version, in checkpoint_core/<major.minor>/; a gem compiled
# on install, and a source checkout after `rake compile`, have it in
# checkpoint_core/. Nothing else is defined here.
if File.exist?(File.join(__dir__, "checkpoint_core", RUBY_VERSION[/\A\d+\.\d+/], "checkpoint_core.so"))
  require_relative "checkpoint_core/#{RUBY_VERSION[/\A\d+\.\d+/]}/checkpoint_core"
else
  begin
    require "checkpoint_core/checkpoint_core"
  rescue LoadError => e
    # A checkout used in place (a Bundler path: or git: gem) has no compiled
    # library until it is built there.
    raise unless e.path.nil? || e.path == "checkpoint_core/checkpoint_core"
    raise LoadError, "cannot load checkpoint_core/checkpoint_core: the native extension is not built; " \
                     "in a source checkout (such as a Bundler path: gem) run `rake compile` there first"
  end
end
