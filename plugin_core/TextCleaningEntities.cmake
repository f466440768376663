# qx_add_entity_table(<target>): gives <target>, which compiles TextCleaning.cpp, the table of
# HTML's named character references, generated at build time from the Python standard library
# (Debian's python3) rather than copied by hand. Used by the plugin core and the fuzz build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QX_ENTITY_TABLE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TextCleaningEntityTable.py)

function(qx_add_entity_table target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  set(table ${dir}/TextCleaningEntities.inc)
  add_custom_command(OUTPUT ${table}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND Python3::Interpreter ${QX_ENTITY_TABLE_SCRIPT} ${table}
    DEPENDS ${QX_ENTITY_TABLE_SCRIPT}
    COMMENT "Generating the table of HTML's named character references")
  target_sources(${target} PRIVATE ${table})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
