# The stand-in display applet (desk.cpl) for machines that have none. It stays
# in this build folder, never beside deskpulse.exe: Wine finds it through
# WINEPATH (see tests/e2e and build-support/run.sh). Its settings and its
# record are described at the top of standin.c.
deskpulse_add_applet(deskpulse_standin DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} SOURCES standin.c)
