/*
 * Encodes one lane's stereo clip as a WAV in memory, then hands the finished bytes to FileWriting
 * to replace the target file.
 */
#include "AudioFiles.h"
#include "FileWriting.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
    constexpr int wavChannels = 2;
    constexpr int wavBits = 24;
}

juce::Result AudioFiles::exportLane (const juce::File& file, const LoopEngine::Snapshot& bank, int lane)
{
    // A lane number outside the bank is clamped to the nearest lane, so -1 picks lane 0.
    const auto& clip = bank.clips[(size_t) juce::jlimit (0, LoopEngine::numLanes - 1, lane)];

    if (clip.left.empty())
        return juce::Result::fail ("loop " + juce::String (lane + 1) + " is empty");

    // The whole file is made in memory first, so a failed write leaves no partial WAV.
    juce::MemoryBlock wav;

    {
        // Leaving this block destroys the writer, which completes the WAV header and the stream's
        // block; wav must not be read before then.
        juce::WavAudioFormat format;
        auto stream = std::make_unique<juce::MemoryOutputStream> (wav, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), bank.sampleRate, (unsigned int) wavChannels, wavBits, {}, 0));

        if (writer != nullptr)
            (void) stream.release();  // the writer owns it now

        // The frame count comes from left alone, so right must hold at least as many samples.
        const float* channels[] { clip.left.data(), clip.right.data() };

        if (writer == nullptr || ! writer->writeFromFloatArrays (channels, wavChannels, (int) clip.left.size()))
            return juce::Result::fail ("the WAV data could not be made");
    }

    return FileWriting::replaceAtomically (file, wav.getData(), wav.getSize());
}
