# frozen_string_literal: true

# Loaded with -r ahead of extconf.rb by the build machine's ruby: mkmf then
# sees the Windows Ruby's configuration (RbConfig, RUBY_PLATFORM) instead of
# its own, and writes a Makefile for the cross compilers it names, the way
# cross-compiling native gems works. CKPT_CROSS_RBCONFIG names that Ruby's
# rbconfig.rb.
rbconfig = ENV.fetch("CKPT_CROSS_RBCONFIG")
platform = File.basename(File.dirname(rbconfig))

Object.send(:remove_const, :CROSS_COMPILING) if defined?(CROSS_COMPILING)
Object.const_set(:CROSS_COMPILING, RUBY_PLATFORM)
Object.send(:remove_const, :RUBY_PLATFORM)
Object.const_set(:RUBY_PLATFORM, platform)
Object.send(:remove_const, :RbConfig) if defined?(RbConfig)
# The build machine's rbconfig.rb is already loaded (rubygems needs it), so
# a later require of "rbconfig" keeps this one.
load rbconfig
# The compilers it names carry the specs file that links the UCRT; it lies
# beside that Ruby, which may have been moved since it was built.
specs = File.join(RbConfig::CONFIG["prefix"], "ucrt.specs")
# The extension is built with the compilers the interpreter was built with
# (Debian's win32-threads mingw-w64 g++): its threads are Windows' own.
[RbConfig::CONFIG, RbConfig::MAKEFILE_CONFIG].each do |config|
  config.each_value do |v|
    v.gsub!(/-specs=\S+/, "-specs=#{specs}") if v.is_a?(String) && !v.frozen?
  end
end
