# Loadable modules: relocatable objects that reach the kernel through plain extern "C" names.
# function guest_module(NAME [DIR]): DIR/NAME/*.cpp (DIR defaults to modules) ->
# build/modules/NAME.o
function(guest_module name)
    set(dir ${CMAKE_SOURCE_DIR}/modules)
    if(ARGC GREATER 1)
        set(dir ${ARGV1})
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/${name}/*.cpp)
    if(NOT srcs)
        return()
    endif()
    guest_objects(module_${name} MODULE_FLAGS ${srcs})
    set(out ${CMAKE_BINARY_DIR}/modules/${name}.o)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/modules
        COMMAND ${LD_LLD} -m elf32ppc -r -o ${out} $<TARGET_OBJECTS:module_${name}>
        DEPENDS module_${name} $<TARGET_OBJECTS:module_${name}>
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${name}_module ALL DEPENDS ${out})
endfunction()
foreach(m tonebus chipvoice dummy)
    guest_module(${m})
endforeach()
# Test fixtures for the module calls and the loader.
# The code pages and the compressed-volume format that the FAT tests load; the lock manager's
# file-server hook over /tmp/lockd.
foreach(m modtest_export modtest_use pptest_client nls_cp437 nls_iso8859-1 cvftest nbrtest nftest
        modcheck_extable modcheck_oldversion modcheck_paula lockd_files)
    guest_module(${m} ${CMAKE_SOURCE_DIR}/tests/modules)
endforeach()
