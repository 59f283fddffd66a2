# corvane_add_module(NAME SOURCES...): a nanobind extension module built the
# project's way: stable ABI, nanobind linked statically, the shared binding
# glue, and the project's warnings for our own sources only.
#
# Include after find_package(nanobind) and before adding the folders that
# define modules; the glue target may be defined after the modules that use it.
function(corvane_add_module name)
  nanobind_add_module(${name} STABLE_ABI NB_STATIC ${ARGN})
  target_link_libraries(${name} PRIVATE corvane_glue)
  # nanobind is third-party code: keep its headers out of our warnings.
  target_include_directories(${name} SYSTEM PRIVATE ${NB_DIR}/include)
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
endfunction()
