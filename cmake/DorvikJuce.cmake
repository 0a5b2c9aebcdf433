# JUCE is compiled once into one static library, `dorvik_juce`, which every JUCE user links.
find_package(JUCE CONFIG REQUIRED)

pkg_check_modules(DORVIK_JUCE_SYSLIBS REQUIRED IMPORTED_TARGET
  flac vorbis vorbisenc vorbisfile ogg libcurl libpng libjpeg zlib freetype2 fontconfig alsa jack)

add_library(dorvik_juce STATIC "${CMAKE_CURRENT_LIST_DIR}/juce_unity_stub.cpp")
target_link_libraries(dorvik_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_graphics
    juce::juce_gui_basics juce::juce_gui_extra juce::juce_audio_basics juce::juce_audio_devices
    juce::juce_audio_formats juce::juce_audio_processors juce::juce_audio_utils
  PUBLIC
    PkgConfig::DORVIK_JUCE_SYSLIBS Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(dorvik_juce PUBLIC
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=1
  JUCE_JACK=1
  JUCE_ALSA=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_PLUGINHOST_VST3=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_USE_XRANDR=1
  JUCE_USE_XINERAMA=1
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
# JUCE's own code is not ours to warn about, nor to step through: without debug information
# its modules compile in a good part less time (a stack still names JUCE's functions).
target_compile_options(dorvik_juce PRIVATE -w -g0)
dorvik_unsanitized(dorvik_juce)
# In the ThreadSanitizer build JUCE stays instrumented (the accesses and atomics in its own files
# order our threads' accesses) and is optimised less, in half the compile time.
if(DORVIK_TSAN)
  target_compile_options(dorvik_juce PRIVATE -O1)
endif()
# Re-export the include folders and definitions that the module targets gave the library.
target_include_directories(dorvik_juce SYSTEM INTERFACE
  $<TARGET_PROPERTY:dorvik_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(dorvik_juce INTERFACE
  $<TARGET_PROPERTY:dorvik_juce,COMPILE_DEFINITIONS>)
