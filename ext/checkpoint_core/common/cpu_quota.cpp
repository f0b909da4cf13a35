/*
 * Reads a quota and a period from text or takes them as numbers, and divides them into whole
 * cores.
 */
#include "common/cpu_quota.h"

#include <cerrno>
#include <cstdlib>

namespace ckpt {

unsigned cores_of_cfs_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // The remainder test rounds up without a sum that could overflow: 150000 over 100000 gives 1 + 1
  // = 2.
  const long long cores = quota / period + (quota % period != 0 ? 1 : 0);
  return cores > 0xFFFF ? 0xFFFFu : static_cast<unsigned>(cores);
}

unsigned cores_of_cpu_max(const std::string& text) {
  const char* p = text.c_str();
  if (text.compare(0, 3, "max") == 0) return 0;
  char* end = nullptr;
  errno = 0;
  const long long quota = std::strtoll(p, &end, 10);
  if (end == p || *end != ' ' || errno != 0) return 0;
  const char* q = end + 1;
  const long long period = std::strtoll(q, &end, 10);
  if (end == q || (*end != '\0' && *end != '\n') || errno != 0) return 0;
  return cores_of_cfs_quota(quota, period);
}

}  // namespace ckpt
