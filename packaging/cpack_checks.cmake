# Read by cpack before it installs the build into its staging folder.
if(CPACK_VANTORELLE_TEST_HOOKS)
    message(FATAL_ERROR "This build has the test-only automation driver "
        "(VANTORELLE_TEST_HOOKS=ON) and is not packaged. Configure a build folder of its own "
        "with -DVANTORELLE_TEST_HOOKS=OFF to package.")
endif()
