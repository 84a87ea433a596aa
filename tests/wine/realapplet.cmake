# The program against real applet code on a real display: the adapter desk.cpl
# over Wine's own applets (adapter.c), and end-to-end runs of deskpulse.exe
# with it under a virtual X server (realapplet_test.py).
# A desk.cpl like the stand-in, with the same record, in this build folder
# only: never beside deskpulse.exe, found through WINEPATH.
deskpulse_add_applet(deskpulse_adapter DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/adapter SOURCES adapter.c)

# The display: an Xvfb of these tests' own, on a display number it picks
# itself, stopped by its process id. Only the tests below get it.
set(XVFB_STATE ${CMAKE_CURRENT_BINARY_DIR}/xvfb.state)
add_test(NAME xvfb_up COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/xvfb.py up ${XVFB_STATE})
add_test(NAME xvfb_down COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/xvfb.py down ${XVFB_STATE})
set_tests_properties(xvfb_up PROPERTIES FIXTURES_SETUP xvfb LABELS "slow;display" TIMEOUT 60)
set_tests_properties(xvfb_down PROPERTIES FIXTURES_CLEANUP xvfb LABELS "slow;display" TIMEOUT 60)

# The platform's own Display applet: a prefix of its own with Wine 10's
# desk.cpl in the system folder (desk_prefix.sh), made and stopped like the
# tree's other prefix.
set(DESK_PREFIX ${PROJECT_BINARY_DIR}/wineprefix-desk)
set(desk_environment ${DESKPULSE_TEST_ENVIRONMENT})
list(FILTER desk_environment EXCLUDE REGEX "^WINEPREFIX=")
list(APPEND desk_environment WINEPREFIX=${DESK_PREFIX} DESKPULSE_WINE_PREFIX=${DESK_PREFIX})
add_test(NAME desk_wine_up COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/desk_prefix.sh up)
add_test(NAME desk_wine_down COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/desk_prefix.sh down)
set_tests_properties(desk_wine_up desk_wine_down PROPERTIES ENVIRONMENT "${desk_environment}" LABELS slow)
set_tests_properties(desk_wine_up PROPERTIES FIXTURES_SETUP desk_wine TIMEOUT 300)
set_tests_properties(desk_wine_down PROPERTIES FIXTURES_CLEANUP desk_wine)

# One test per group of cases (realapplet_test.py lists them). They run alone:
# Wine has one desktop process per prefix, started by the first process that
# needs it, and one that a headless run started would keep these runs off the
# display (the driver also waits for it to end before each run). The driver
# gives each case the prefix it needs.
foreach(group IN ITEMS by_name adapter forward_only)
    add_test(NAME realapplet_${group}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/realapplet_test.py
            --exe $<TARGET_FILE:deskpulse>
            --adapter-dir $<TARGET_FILE_DIR:deskpulse_adapter>
            --desk-prefix ${DESK_PREFIX}
            --work-dir ${CMAKE_CURRENT_BINARY_DIR}/runs
            --display-file ${XVFB_STATE}
            --group ${group})
    set_tests_properties(realapplet_${group} PROPERTIES
        ENVIRONMENT "${DESKPULSE_TEST_ENVIRONMENT}"
        FIXTURES_REQUIRED "wine;desk_wine;xvfb"
        LABELS "slow;display"
        RUN_SERIAL TRUE
        TIMEOUT 300)
endforeach()
