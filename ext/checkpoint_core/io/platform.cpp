// Selects the operation table in effect; the tables themselves live in
// platform_posix.cpp and platform_windows.cpp.
#include "io/platform.h"

namespace ckpt {

namespace {
const PlatformOps* g_override = nullptr;
}  // namespace

const PlatformOps& platform() { return g_override ? *g_override : real_platform(); }

ScopedPlatformOverride::ScopedPlatformOverride(const PlatformOps& ops) : previous_(g_override) {
  g_override = &ops;
}

ScopedPlatformOverride::~ScopedPlatformOverride() { g_override = previous_; }

}  // namespace ckpt
