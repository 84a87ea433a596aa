# deskpulse_test_fact(VARIABLE FILE NAME)
# The value of the line "NAME = VALUE" of the Python module FILE, where the
# test side writes its facts once (tests/support/program_facts.py, and the
# reader's model for its radix letters), for the C and C++ tests: VALUE is
# a number or a text in double quotes (kept with its quotes, ready for a
# compile definition). CMake configures again when FILE changes.
function(deskpulse_test_fact variable file name)
    file(STRINGS ${file} lines REGEX "^${name} = ")
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "${file}: wanted one line \"${name} = VALUE\", found ${count}")
    endif()
    if(NOT lines MATCHES "^${name} = (\"[^\"]*\"|[0-9A-Fa-fx]+)( |$)")
        message(FATAL_ERROR "${file}: ${name} is neither a number nor a text in double quotes: ${lines}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# deskpulse_program_facts(TARGET NAME...)
# Each NAME of program_facts.py as the compile definition DESKPULSE_TEST_NAME
# of TARGET.
function(deskpulse_program_facts target)
    foreach(name ${ARGN})
        deskpulse_test_fact(value ${PROJECT_SOURCE_DIR}/tests/support/program_facts.py ${name})
        target_compile_definitions(${target} PRIVATE DESKPULSE_TEST_${name}=${value})
    endforeach()
endfunction()
