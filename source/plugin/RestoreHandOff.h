#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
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
        restore is in flight.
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

private:
    /** A packet in the mailbox is a restore in flight even while the flag reads false. */
    bool isInFlight() const noexcept { return pendingPacket.load() != nullptr || restoring.load(); }

    void installLocked (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> snapshot);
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
};
