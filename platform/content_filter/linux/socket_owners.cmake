# Socket owners: socket cookie (and inode) to the owning process's audit
# token, from eBPF programs on the root cgroup v2, or a /proc scan when they
# cannot load.

lodestar_ebpf_skeleton(socket_owners ${CMAKE_CURRENT_SOURCE_DIR}/bpf/socket_owners.bpf.c -mcpu=v3)

add_library(lodestar_socket_owners_linux
  ${CMAKE_CURRENT_SOURCE_DIR}/socket_owners.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ebpf_socket_owners.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proc_socket_owners.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cgroup2_mount.cpp
  ${socket_owners_SKELETON}
)
target_include_directories(lodestar_socket_owners_linux PRIVATE ${socket_owners_SKELETON_DIR})
target_link_libraries(lodestar_socket_owners_linux PUBLIC lodestar_system_linux lodestar_code_signing PRIVATE lodestar_ebpf_linux)
