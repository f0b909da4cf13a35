// The release, in one place: the gemspec reads CKPT_RELEASE from this file
// for the gem's version, and NativeCore.version returns CKPT_BUILD_NAME.
#pragma once

#define CKPT_RELEASE "2026.6.34"
#define CKPT_BUILD_NAME CKPT_RELEASE "-native-inmemory-ucrt64"
