# corvane_add_module(NAME SOURCES...): a nanobind extension module built the
# project's way: stable ABI, nanobind linked statically, the shared binding
# glue, and the project's warnings for our own sources only.
#
# Include after find_package(nanobind) and before adding the folders that
# define modules; the glue target may be defined after the modules that use it.
#
# The module loads in the main interpreter only: its own init function is
# compiled as glue_unchecked_init_NAME, and the generated init function
# PyInit_NAME (main_interpreter_init.cpp.in) refuses the import elsewhere
# before calling it.
set(_corvane_init_template "${CMAKE_CURRENT_LIST_DIR}/main_interpreter_init.cpp.in")
function(corvane_add_module name)
  set(GLUE_MODULE_NAME ${name})
  set(_init "${CMAKE_CURRENT_BINARY_DIR}/${name}_main_interpreter_init.cpp")
  configure_file("${_corvane_init_template}" "${_init}" @ONLY)
  nanobind_add_module(${name} STABLE_ABI NB_STATIC ${ARGN} "${_init}")
  target_compile_definitions(${name} PRIVATE PyInit_${name}=glue_unchecked_init_${name})
  target_link_libraries(${name} PRIVATE corvane_glue)
  # nanobind is third-party code: keep its headers out of our warnings.
  target_include_directories(${name} SYSTEM PRIVATE ${NB_DIR}/include)
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
endfunction()
