# frozen_string_literal: true

module Brenzo
  module Checkpoint
    # The release, read from the extension's version header, the one place
    # it is written (NativeCore.version is made from the same line). Loaded
    # by the gemspec and the checkpoint-delta tool, or by
    # `require "checkpoint_core/version"`; `require "checkpoint_core"`
    # does not load it.
    VERSION = File.read(File.expand_path("../../ext/checkpoint_core/ext/version.h", __dir__))[/^#define CKPT_RELEASE "([^"]+)"/, 1]
      .then { |v| v or raise LoadError, "ext/checkpoint_core/ext/version.h holds no CKPT_RELEASE" }
      .freeze
  end
end
