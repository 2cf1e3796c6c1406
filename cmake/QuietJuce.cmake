# JUCE's own code compiled without its warnings, so that a build log shows only this
# project's. JUCE adds its modules as interface libraries: their headers reach every target
# through the modules' include directories, and their sources are compiled as part of each
# target that links them. Those directories become system ones (no warnings from JUCE's
# headers, wherever they are included), and each JUCE source file gets -w in the given
# directories' scopes (a source file's properties belong to the directory that compiles it).
# The project's own warning flags are left as they are.

# Marks the include directories of every JUCE interface library as system ones. Called once,
# after find_package (JUCE) and juce_add_plugin, which create the libraries.
function (torvel_juce_headers_as_system)
    get_property (targets DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)

    foreach (target IN LISTS targets)
        get_target_property (type ${target} TYPE)

        if (target MATCHES "^juce_" AND type STREQUAL "INTERFACE_LIBRARY")
            get_target_property (directories ${target} INTERFACE_INCLUDE_DIRECTORIES)

            if (directories)
                set_property (TARGET ${target} APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${directories})
            endif()
        endif()
    endforeach()
endfunction()

# Compiles every JUCE source file with -w in the scope of the directory that calls it: the
# modules' sources, the plug-in wrappers' (the mended VST3 copy included) and the LV2 helper's.
function (torvel_quiet_juce_sources)
    get_property (targets DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
    set (juceSources)

    foreach (target IN LISTS targets)
        if (NOT target MATCHES "^juce_")
            continue()
        endif()

        get_target_property (type ${target} TYPE)

        if (type STREQUAL "INTERFACE_LIBRARY")
            get_target_property (sources ${target} INTERFACE_SOURCES)
        else()
            get_target_property (sources ${target} SOURCES)
        endif()

        foreach (source IN LISTS sources)
            if (source MATCHES "\\.(c|cc|cpp|mm)$" AND NOT source MATCHES "\\$<")
                list (APPEND juceSources "${source}")
            endif()
        endforeach()
    endforeach()

    if (NOT juceSources)
        message (FATAL_ERROR "Found none of JUCE's source files to compile without warnings")
    endif()

    set_property (SOURCE ${juceSources} APPEND PROPERTY COMPILE_OPTIONS -w)
endfunction()

# For a target that compiles against the plug-in's include directories without linking
# JUCE's modules itself (the tests and benchmarks): JUCE's directories as system ones there too.
function (torvel_juce_includes_as_system target)
    target_include_directories (${target} SYSTEM PRIVATE
        $<TARGET_PROPERTY:juce_audio_utils,INTERFACE_INCLUDE_DIRECTORIES>
        $<TARGET_PROPERTY:juce_audio_formats,INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()
