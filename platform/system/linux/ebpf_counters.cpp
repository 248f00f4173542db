#include "platform/system/linux/ebpf_counters.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <vector>

namespace lodestar {

std::uint64_t sumPerCpuCounter(int mapDescriptor, std::uint32_t index) {
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return 0;
    std::vector<std::uint64_t> perCpu(static_cast<std::size_t>(cpus));
    if (bpf_map_lookup_elem(mapDescriptor, &index, perCpu.data()) != 0) return 0;
    std::uint64_t total = 0;
    for (const auto count : perCpu) total += count;
    return total;
}

}  // namespace lodestar
