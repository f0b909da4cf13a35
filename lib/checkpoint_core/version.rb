# frozen_string_literal: true

module Brenzo
  module Checkpoint
    # The release. Its one source is the extension's version header, which
    # the gemspec and NativeCore.version read too; a binary gem, which
    # carries no sources, has it from its own specification (made from that
    # header). Loaded by the checkpoint-delta tool or by
    # `require "checkpoint_core/version"`; `require "checkpoint_core"` does
    # not load it.
    VERSION = begin
      header = File.expand_path("../../ext/checkpoint_core/ext/version.h", __dir__)
      release = File.read(header)[/^#define CKPT_RELEASE "([^"]+)"/, 1] if File.file?(header)
      release ||= Gem.loaded_specs["checkpoint_core"]&.version&.to_s if defined?(Gem)
      release or raise LoadError, "checkpoint_core: no release in #{header} nor in a loaded gem specification"
    end.freeze
  end
end
