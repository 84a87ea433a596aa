# The built executable's headers, imports and resources, read back from the
# file itself: image type, stack sizes, the DLLs it binds to, the icon and the
# version record.
add_test(NAME resources
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_resources.py $<TARGET_FILE:deskpulse>
        --product-version ${PROJECT_VERSION})
set_tests_properties(resources PROPERTIES ENVIRONMENT "${DESKPULSE_TEST_ENVIRONMENT}")
