# Socket owners: socket cookie (and inode) to the owning process's audit
# token, from eBPF programs on the root cgroup v2, or a /proc scan when they
# cannot load.

pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)
find_program(LODESTAR_BPF_CLANG NAMES clang-14 REQUIRED)
find_program(LODESTAR_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

set(socket_owners_bpf_source ${CMAKE_CURRENT_SOURCE_DIR}/bpf/socket_owners.bpf.c)
set(socket_owners_bpf_dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
set(socket_owners_bpf_object ${socket_owners_bpf_dir}/socket_owners.bpf.o)
set(socket_owners_skeleton ${socket_owners_bpf_dir}/socket_owners.skel.h)

# The programs carry CO-RE relocations (-g keeps the BTF that needs) and are
# matched against the running kernel's BTF when loaded, so one object serves
# every kernel with BTF. The multiarch directory provides <asm/types.h>.
add_custom_command(
  OUTPUT ${socket_owners_bpf_object}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${socket_owners_bpf_dir}
  COMMAND ${LODESTAR_BPF_CLANG} -target bpf -O2 -g -Wall -Werror
          -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
          -c ${socket_owners_bpf_source} -o ${socket_owners_bpf_object}
  DEPENDS ${socket_owners_bpf_source}
  COMMENT "Compiling the socket-owner eBPF programs"
  VERBATIM)

# The skeleton embeds the object in the library and names each program and
# the map as a member; see ebpf_socket_owners.cpp.
add_custom_command(
  OUTPUT ${socket_owners_skeleton}
  COMMAND sh -c "\"$1\" gen skeleton \"$2\" name socket_owners_bpf > \"$3.tmp\" && mv \"$3.tmp\" \"$3\""
          sh ${LODESTAR_BPFTOOL} ${socket_owners_bpf_object} ${socket_owners_skeleton}
  DEPENDS ${socket_owners_bpf_object}
  COMMENT "Embedding the socket-owner eBPF programs"
  VERBATIM)

add_library(lodestar_socket_owners_linux
  ${CMAKE_CURRENT_SOURCE_DIR}/socket_owners.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ebpf_socket_owners.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proc_socket_owners.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cgroup2_mount.cpp
  ${socket_owners_skeleton}
)
target_include_directories(lodestar_socket_owners_linux PRIVATE ${socket_owners_bpf_dir})
target_link_libraries(lodestar_socket_owners_linux PUBLIC lodestar_system_linux PRIVATE PkgConfig::LIBBPF)
