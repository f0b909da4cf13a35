# frozen_string_literal: true

Gem::Specification.new do |spec|
  spec.name = "checkpoint_core"
  spec.version = "2026.6.34"
  spec.summary = "Compact deltas, rebuilds and fingerprints of saved model files"
  spec.description = <<~TEXT
    Native extension that stores a saved model file (a 69-byte preamble and a
    ZIP archive holding model.dat) as a small delta against a base file,
    rebuilds it later, and fingerprints the model content.
  TEXT
  spec.authors = ["checkpoint_core developers"]
  spec.license = "Nonstandard"
  spec.required_ruby_version = ">= 3.1"
  spec.files = Dir["ext/checkpoint_core/**/*.{rb,cpp,h}", "README.md"]
  spec.extensions = ["ext/checkpoint_core/extconf.rb"]
  spec.require_paths = ["lib"]
end
