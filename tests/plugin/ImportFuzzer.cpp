// libFuzzer target for AudioImport::read, the reading behind Load audio.
//
// Each input is written to a file of the fuzzer's own and read into a lane of two seconds
// at 48 kHz, as the window's importer reads it. Whatever the bytes, the read must end with
// a clear outcome: a refusal holds no audio, an accepted file a clip of its stated length
// whose samples a lane can store.
//
//   TorvelImportFuzzer -torvel_write_seeds=DIR     writes valid and hostile seed files into DIR and exits
//   TorvelImportFuzzer -max_len=65536 -rss_limit_mb=2048 -dict=tests/plugin/import_fuzzer.dict -max_total_time=60 DIR

#include "FuzzSeeds.h"
#include "AudioFileFixtures.h"
#include "HostileAudioFiles.h"
#include "engine/LaneDsp.h"
#include "plugin/AudioImport.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

extern "C"
{
    int LLVMFuzzerInitialize (int* argc, char*** argv);
    int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);
}

namespace
{
    constexpr double engineRate = 48000.0;
    constexpr int capacity = 2 * 48000;

    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "TorvelImportFuzzer: %s\n", what);
        std::abort();
    }

    /** The file every input is written to, in a folder of this process's own, removed at exit. */
    const juce::File& inputFile()
    {
        static const struct Scratch
        {
            Scratch() { folder.createDirectory(); }
            ~Scratch() { folder.deleteRecursively(); }

            const juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                          .getChildFile ("torvel-import-fuzz-" + juce::String ((int) ::getpid())) };
            const juce::File file { folder.getChildFile ("input.wav") };
        } scratch;

        return scratch.file;
    }

    void writeSeed (const juce::File& dir, const juce::String& name, const void* data, size_t size)
    {
        if (! dir.getChildFile (name).replaceWithData (data, size))
            fail ("could not write a seed");
    }

    void writeSeeds (const juce::File& dir)
    {
        using namespace AudioFileFixtures;
        dir.createDirectory();

        struct Valid
        {
            const char* name;
            Kind kind;
            double rate;
            int channels, bits, frames;
        };
        const Valid valid[] {
            { "valid-stereo-16.wav", Kind::wav, 48000.0, 2, 16, 200 },
            { "valid-mono-8-44k1.wav", Kind::wav, 44100.0, 1, 8, 300 },
            { "valid-six-24-96k.wav", Kind::wav, 96000.0, 6, 24, 100 },
            { "valid-float-32.wav", Kind::wav, 48000.0, 2, 32, 150 },
            { "valid-stereo-24.aif", Kind::aiff, 48000.0, 2, 24, 200 },
            { "valid-mono-8-22k05.aif", Kind::aiff, 22050.0, 1, 8, 300 },
            { "valid-quad-16-192k.aif", Kind::aiff, 192000.0, 4, 16, 400 },
        };

        for (const auto& v : valid)
        {
            const auto file = dir.getChildFile (v.name);

            if (! write (file, v.kind, v.rate, v.channels, v.bits, v.frames, [&v] (int n, int ch)
                         { return sine (220.0 * (ch + 1), v.rate, n); }))
                fail ("could not write a valid seed");
        }

        for (const auto& crafted : HostileAudioFiles::craftedFiles())
            writeSeed (dir, crafted.name, crafted.bytes.data(), crafted.bytes.size());
    }
}

//==============================================================================
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    FuzzSeeds::writeIfAsked (*argc, *argv, writeSeeds);

    inputFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const auto& file = inputFile();

    if (! file.replaceWithData (data, size) && size > 0)
        fail ("could not write the input");

    if (size == 0 && ! file.replaceWithText ({}))
        fail ("could not write the empty input");

    const auto outcome = AudioImport::read (file, engineRate, capacity);

    if (! outcome.ok())
    {
        if (! outcome.clip.left.empty() || ! outcome.clip.right.empty() || outcome.frames != 0)
            fail ("a refused file left audio behind");

        if (outcome.problem == AudioImport::Problem::stopped || outcome.problem == AudioImport::Problem::noEngine)
            fail ("a read nobody stopped says it was stopped");

        return 0;
    }

    if (outcome.frames < 1 || outcome.frames > capacity)
        fail ("an accepted file's length is outside the lane");

    if (outcome.clip.left.size() != (size_t) outcome.frames || outcome.clip.right.size() != (size_t) outcome.frames)
        fail ("an accepted file's channels differ in length from the outcome");

    if (outcome.fileChannels < 1 || outcome.fileChannels > 64 || ! (outcome.fileRate >= 1000.0 && outcome.fileRate <= 768000.0))
        fail ("an accepted file's format is out of range");

    for (const auto* side : { &outcome.clip.left, &outcome.clip.right })
        for (const auto x : *side)
            if (! (std::abs (x) <= LaneDsp::sampleLimit))
                fail ("an accepted sample is not finite or beyond the lane's limit");

    return 0;
}
