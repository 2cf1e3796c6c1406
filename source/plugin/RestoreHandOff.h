#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/LoopEngine.h"

//==============================================================================
/** Carries loop banks, and single lanes imported from files, from the message side into
    the engine without the audio thread ever allocating, freeing, locking or waiting.

    The message side makes a packet holding a finished snapshot and its lanes already
    converted into buffers of the engine's size, and leaves it in a one-slot mailbox. At
    the start of a block the audio thread takes the packet and exchanges the buffers with
    the lanes', so that a whole bank is in within that block; the packet, now holding the
    lanes' old buffers, goes onto a lock-free stack of retired packets, which the message
    thread's timer frees. A lane's import waits in a mailbox of its own until no restore
    is in flight and nothing copies into or out of that lane. Until a restore is complete
    its snapshot is also held here, so that whatever saves or exports the bank meanwhile
    sees the one being restored.

    A state restored while an audio thread runs elsewhere goes in a lane at a time
    (restoreByLane()), so that the old bank, a decoded copy of the new one and its buffers
    are never all held at once: a first packet empties every lane, and each lane is then
    decoded straight into its tables and handed over only once the one before it is in
    and the filler has taken back what the lanes let go of. Until the last lane is in, every lane is silent,
    and a save reads the bank being restored from the tables built for it.
*/
class RestoreHandOff
{
public:
    /** How many samples per channel one block imports of a packet that was not made for
        the engine's current rate, which prepare() makes again; every other packet is in
        within one block.
    */
    static constexpr int importBudget = 4096;

    /** One restore or import travelling from the message side to the audio thread. */
    struct Packet
    {
        std::shared_ptr<const LoopEngine::Snapshot> snapshot;
        int lane = 0;
        int position = 0;
        Packet* next = nullptr;

        /** The snapshot's lanes in the engine's buffers, for the rate and capacity below;
            an import holds its one lane in the first.
        */
        std::array<LoopEngine::LaneAudio, LoopEngine::numLanes> audio {};
        double rate = 0.0;
        int capacity = 0;

        /** For a bank going in a lane at a time: whether this packet opens it (it only
            empties the lanes), else the lane it carries in audio[0] (-1 for a whole bank or
            an import) and whether that is the bank's last, and which restore it belongs to.
            Its snapshot then holds the bank's flags, no samples.
        */
        bool opensBank = false;
        int part = -1;
        bool lastPart = false;
        std::uint64_t serial = 0;
    };

    RestoreHandOff() = default;

    /** Frees every packet; the audio thread must have stopped. */
    ~RestoreHandOff();

    RestoreHandOff (const RestoreHandOff&) = delete;
    RestoreHandOff& operator= (const RestoreHandOff&) = delete;

    //==============================================================================
    /** Any thread but the audio thread (takes the lock): the current loop bank, the
        snapshot being restored while a restore runs.
    */
    LoopEngine::Snapshot capture (const LoopEngine& engine);

    /** Any thread but the audio thread (takes the lock): hands a snapshot to the audio
        thread. A packet still in the mailbox was never seen by the audio thread and is
        replaced, and so is any import waiting.
    */
    void install (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> snapshot);

    /** Any thread but the audio thread: true when blocks run on another thread than this
        one and the engine is prepared, so that restoreByLane() can count on them.
    */
    bool canRestoreByLane (const LoopEngine& engine);

    /** Where restoreByLane() reads a bank's lanes, in order: nextLane() gives a lane's
        sample count per channel (-1 when it cannot), read() its samples, left then right.
    */
    struct LaneSource
    {
        std::function<int()> nextLane;
        LoopEngine::SampleSource read;
    };

    /** Any thread but the audio thread (takes the lock for the whole restore): hands a bank
        to the audio thread a lane at a time. `head` gives the bank's rate, sync length and
        each lane's flags; `source` the lanes, each decoded straight into its tables at the
        engine's rate (or through a clip at another). After each lane it waits for the
        audio thread to put that lane in, then refills the pool, for at most `wait` per
        lane; once a wait runs out, the remaining lanes are handed over without waiting (the
        peak is then higher, the bank the same).
    */
    void restoreByLane (LoopEngine& engine, const LoopEngine::Snapshot& head, const LaneSource& source,
                        std::chrono::milliseconds wait);

    /** Any thread but the audio thread (takes the lock): hands one lane's loop to the
        audio thread, from a clip at `clipRate`. A newer import of the same lane replaces
        one still waiting.
    */
    void importLane (const LoopEngine& engine, int lane, Clip clip, double clipRate);

    /** Message thread, with the audio thread stopped: prepares the engine for a rate. A new
        rate reallocates every lane, so the bank is carried over through a restore.
    */
    void prepare (LoopEngine& engine, double sampleRate, double seconds);

    /** Message thread: frees the retired packets, and lets go of the held snapshot once no
        restore is in flight; does nothing while another thread holds the lock.
    */
    void freeRetired();

    //==============================================================================
    /** Audio thread, at the start of a block: puts in a waiting bank, else the lane
        imports that can go in; `quantise` says whether sync is on, for the imports.
    */
    void takeRestore (LoopEngine& engine, bool quantise = false) noexcept;

    /** Any thread, the audio thread included: a lock-free push onto the retired stack. */
    void retire (Packet* packet) noexcept;

    //==============================================================================
    /** Any thread: true from a state's acceptance until its loop audio is all in the engine. */
    bool isRestoring() const noexcept { return restoring.load(); }

    /** What the hand-off holds, for tests: message thread, with nothing else changing them. */
    const std::shared_ptr<const LoopEngine::Snapshot>& getHeldSnapshot() const noexcept { return heldSnapshot; }
    const Packet* getPendingPacket() const noexcept { return pendingPacket.load(); }
    const Packet* getActivePacket() const noexcept { return activePacket; }
    const Packet* getRetiredPackets() const noexcept { return retiredPackets.load(); }
    const Packet* getPendingImport (int lane) const noexcept { return pendingLanes[(size_t) lane].load(); }
    const Packet* getPendingPart (int lane) const noexcept { return pendingParts[(size_t) lane].load(); }

private:
    /** A packet in the mailbox is a restore in flight even while the flag reads false. */
    bool isInFlight() const noexcept { return pendingPacket.load() != nullptr || restoring.load(); }

    void installLocked (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> snapshot);
    LoopEngine::Snapshot captureLocked (const LoopEngine& engine) const;
    LoopEngine::Snapshot bankBeingRestored (const LoopEngine& engine) const;
    void forgetBankByLane();
    void dropWaitingParts();
    static LoopEngine::LaneAudio decodeLane (const LoopEngine& engine, double rate, const LaneSource& source);
    bool waitUntilIn (std::uint64_t part, std::chrono::milliseconds limit) const;
    void freeRetiredLocked();
    void installPart (LoopEngine& engine, Packet* packet) noexcept;
    static std::shared_ptr<const LoopEngine::Snapshot> flagsOf (const LoopEngine::Snapshot& head);
    std::uint64_t beginBankByLane (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> flags);
    static Packet* newPart (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> flags, std::uint64_t serial, int lane);
    void settleAfter (LoopEngine& engine, std::uint64_t step, std::chrono::milliseconds& wait);
    void takePending (LoopEngine& engine) noexcept;
    void openBankByLane() noexcept;
    void continueActive (LoopEngine& engine) noexcept;
    void takeImports (LoopEngine& engine, bool quantise) noexcept;
    void takeParts (LoopEngine& engine) noexcept;
    void build (const LoopEngine& engine, Packet& packet);
    void discard (Packet* packet);
    static bool isBuiltFor (const LoopEngine& engine, const Packet& packet) noexcept;
    void rebuildWaiting (const LoopEngine& engine);
    void dropWaitingImports();

    std::mutex lock;
    std::shared_ptr<const LoopEngine::Snapshot> heldSnapshot;
    std::atomic<Packet*> pendingPacket { nullptr };
    std::atomic<Packet*> retiredPackets { nullptr };
    std::array<std::atomic<Packet*>, LoopEngine::numLanes> pendingLanes {};

    Packet* activePacket = nullptr;
    std::atomic<bool> restoring { false };

    // A bank going in a lane at a time: its opening packet comes through the mailbox, its
    // lanes wait here, each in its slot.
    std::array<std::atomic<Packet*>, LoopEngine::numLanes> pendingParts {};

    // The audio thread's side: the next lane it expects (numLanes when none) of which bank,
    // a newer bank's lane taken too early, the last step done (serial * stepsPerBank, plus
    // lane + 1 once a lane is in), and the thread blocks were last seen on.
    int nextPart = LoopEngine::numLanes;
    std::uint64_t currentSerial = 0;
    Packet* earlyPart = nullptr;
    static constexpr std::uint64_t stepsPerBank = LoopEngine::numLanes + 1;
    std::atomic<std::uint64_t> partsIn { 0 };
    std::atomic<std::thread::id> audioThread {};
    static_assert (std::atomic<std::thread::id>::is_always_lock_free);

    // The message side's view of that bank, under the lock: its flags and the tables built
    // for its lanes (owned by the packets, then by the lanes, freed only under the lock).
    std::shared_ptr<const LoopEngine::Snapshot> bankHead;
    std::array<std::array<const ChunkedChannel*, 2>, LoopEngine::numLanes> bankTables {};
    std::array<int, LoopEngine::numLanes> bankLengths {};
    double bankRate = 0.0;
    std::uint64_t restoreSerial = 0;
};
