# Kernel programs built with clang into a BPF object that carries CO-RE
# relocations (-g keeps the BTF they need), matched against the running
# kernel's BTF when loaded, so one object serves every kernel with BTF. The
# object is then embedded in a generated skeleton header, so no file has to
# be found or trusted at run time and every program and map is a named
# member: a renamed program fails the build, not the daemon.
#
# lodestar_ebpf_skeleton(<name> <source> [<extra clang flag>...]) makes
# <name>.skel.h in ${CMAKE_CURRENT_BINARY_DIR}/bpf with skeleton struct
# <name>_bpf, and sets <name>_SKELETON (the header's path) and
# <name>_SKELETON_DIR (its directory, for the include path).

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)
find_program(LODESTAR_BPF_CLANG NAMES clang-14 REQUIRED)
find_program(LODESTAR_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

function(lodestar_ebpf_skeleton name source)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  set(object ${dir}/${name}.bpf.o)
  set(skeleton ${dir}/${name}.skel.h)
  get_filename_component(source_dir ${source} DIRECTORY)
  file(GLOB headers ${source_dir}/*.h ${PROJECT_SOURCE_DIR}/platform/system/linux/bpf/*.h)
  # The multiarch directory provides <asm/types.h>.
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${LODESTAR_BPF_CLANG} -target bpf -O2 -g -Wall -Werror ${ARGN}
            -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -I${PROJECT_SOURCE_DIR}
            -c ${source} -o ${object}
    DEPENDS ${source} ${headers}
    COMMENT "Compiling the ${name} eBPF programs"
    VERBATIM)
  add_custom_command(
    OUTPUT ${skeleton}
    COMMAND sh -c "\"$1\" gen skeleton \"$2\" name ${name}_bpf > \"$3.tmp\" && mv \"$3.tmp\" \"$3\""
            sh ${LODESTAR_BPFTOOL} ${object} ${skeleton}
    DEPENDS ${object}
    COMMENT "Embedding the ${name} eBPF programs"
    VERBATIM)
  set(${name}_SKELETON ${skeleton} PARENT_SCOPE)
  set(${name}_SKELETON_DIR ${dir} PARENT_SCOPE)
endfunction()
