# frozen_string_literal: true

# Loads the native extension. A binary gem carries one build per Ruby
# version in checkpoint_core/<major.minor>/; a gem built from source has
# its build in checkpoint_core/.
versioned = File.join(__dir__, "checkpoint_core", RUBY_VERSION[/\A\d+\.\d+/], "checkpoint_core.so")
if File.exist?(versioned)
  require versioned
else
  require "checkpoint_core/checkpoint_core"
end
