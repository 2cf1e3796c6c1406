# JUCE 7.0.5's VST3 client, mended. Debian ships only this JUCE, and its wrapper copies a
# bus mapping (two heap calls) in every block and trusts the size in front of the
# JUCEPrivateData block of a state, reading wherever a wrong size points. The wrapper and
# the header it takes the bus mapping from are copied into the build tree, the patch beside
# this file is applied to the copies, and the VST3 target compiles the copy instead of
# JUCE's own. The patch mends the dependency, not TORVEL's code, so it lives with the build.
# A JUCE whose files no longer take the patch stops the configure.

set (torvelVst3PatchFile "${CMAKE_CURRENT_LIST_DIR}/juce-7.0.5-vst3-client.patch")

function (torvel_use_patched_juce_vst3_client vst3Target)
    find_program (torvelPatchProgram patch REQUIRED)

    set (wrapper juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp)
    set (copiedFiles ${wrapper} juce_audio_processors/format_types/juce_VST3Common.h)
    set (work "${CMAKE_BINARY_DIR}/juce-vst3-client/work")
    set (out "${CMAKE_BINARY_DIR}/juce-vst3-client/patched")

    # Patched afresh at each configure in a scratch folder; the compiled copies are touched
    # only when their text changes, so a configure rebuilds nothing.
    file (REMOVE_RECURSE "${work}")

    foreach (relative IN LISTS copiedFiles)
        set (original "${JUCE_MODULES_DIR}/${relative}")

        if (NOT EXISTS "${original}")
            message (FATAL_ERROR "The JUCE file the VST3 patch mends is missing: ${original}")
        endif()

        # JUCE's files have CRLF line ends and the patch has LF: the copies are made LF.
        file (READ "${original}" text)
        string (REPLACE "\r\n" "\n" text "${text}")
        file (WRITE "${work}/${relative}" "${text}")
        set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")
    endforeach()

    set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${torvelVst3PatchFile}")

    execute_process (COMMAND "${torvelPatchProgram}" -p1 --forward --batch --no-backup-if-mismatch
                             --reject-file=- -i "${torvelVst3PatchFile}"
                     WORKING_DIRECTORY "${work}"
                     RESULT_VARIABLE result
                     OUTPUT_VARIABLE output
                     ERROR_VARIABLE output)

    if (NOT result EQUAL 0)
        message (FATAL_ERROR "The VST3 client patch no longer applies to JUCE ${JUCE_VERSION} in "
                             "${JUCE_MODULES_DIR}:\n${output}")
    endif()

    foreach (relative IN LISTS copiedFiles)
        get_filename_component (folder "${out}/${relative}" DIRECTORY)
        file (MAKE_DIRECTORY "${folder}")
        file (COPY_FILE "${work}/${relative}" "${out}/${relative}" ONLY_IF_DIFFERENT)
    endforeach()

    # JUCE's VST3 client is an interface library whose one source (a file that includes the
    # wrapper) goes into every VST3 target linking it, here only ours: it gets the copy
    # instead. The copy's relative includes ("../utility/...") are found beside the original.
    set (clientTarget juce_audio_plugin_client_VST3)
    get_target_property (sources ${clientTarget} INTERFACE_SOURCES)

    if (NOT sources MATCHES "juce_audio_plugin_client_VST3\\.cpp$")
        message (FATAL_ERROR "JUCE's VST3 client target has sources the patch step does not know: ${sources}")
    endif()

    set_property (TARGET ${clientTarget} PROPERTY INTERFACE_SOURCES "${out}/${wrapper}")
    target_compile_options (${vst3Target} PRIVATE "-iquote${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3")
endfunction()
