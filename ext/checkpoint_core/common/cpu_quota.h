// A CPU quota of a Linux control group as a number of cores: the quota's
// time per period, rounded up. 0 stands for no limit.
#pragma once

#include <string>

namespace ckpt {

// The text of a cgroup v2 "cpu.max" file: "max 100000" (no limit) or
// "QUOTA PERIOD" in microseconds. 0 for no limit or a text not of that form.
unsigned cores_of_cpu_max(const std::string& text);

// A cgroup v1 quota: "cpu.cfs_quota_us" (-1: no limit) and
// "cpu.cfs_period_us" as read. 0 for no limit or numbers out of range.
unsigned cores_of_cfs_quota(long long quota, long long period);

}  // namespace ckpt
