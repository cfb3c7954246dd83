// How many threads of work the machine gives this process: the CPUs its
// affinity mask allows, further bounded by its cgroup's CPU quota (a
// container limited to 2 CPUs on a 64-core host gets 2, not 64, since more
// runnable threads than the quota only queue up).
#pragma once

#include <string_view>

namespace vorby::sys {

// The cores a quota allows: the text of cgroup v2's cpu.max ("max 100000",
// "150000 100000") read as quota / period, rounded up; 0 for no limit or a
// text that does not parse.
int coresOfCpuMax(std::string_view cpuMax);

// min(affinity, quota) of the two counts above, where 0 means unknown or
// unlimited; at least 1.
int usableCores(int affinityCpus, int quotaCores);

// usableCores for this process: sched_getaffinity, and /sys/fs/cgroup/cpu.max
// of its own cgroup; std::thread::hardware_concurrency when the mask is not known.
int machineCores();

// `configured` when above 0 (a setting, for tests and for users who want
// fewer), else machineCores().
int readerWorkers(int configured);

}  // namespace vorby::sys
