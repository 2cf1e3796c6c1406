#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/LoopEngine.h"

//==============================================================================
/** Carries a loop bank from the message side into the engine without the audio thread
    ever allocating, freeing, locking or waiting.

    The message side makes a packet holding a finished snapshot and leaves it in a one-slot
    mailbox. At the start of each block the audio thread takes the packet, empties the
    engine and imports the snapshot a slice at a time; a packet it is done with goes onto a
    lock-free stack of retired packets, which the message thread's timer frees. Until an
    import is complete the snapshot is also held here, so that whatever saves or exports
    the bank meanwhile sees the one being restored.
*/
class RestoreHandOff
{
public:
    /** How many samples per channel one block imports. */
    static constexpr int importBudget = 4096;

    /** One restore request travelling from the message side to the audio thread. */
    struct Packet
    {
        std::shared_ptr<const LoopEngine::Snapshot> snapshot;
        int lane = 0;
        int position = 0;
        Packet* next = nullptr;
    };

    RestoreHandOff() = default;

    /** Frees every packet; the audio thread must have stopped. */
    ~RestoreHandOff();

    RestoreHandOff (const RestoreHandOff&) = delete;
    RestoreHandOff& operator= (const RestoreHandOff&) = delete;

    //==============================================================================
    /** Message side: the current loop bank, the snapshot being restored while a restore runs. */
    LoopEngine::Snapshot capture (const LoopEngine& engine);

    /** Message side: hands a snapshot to the audio thread. A packet still in the mailbox
        was never seen by the audio thread and is replaced.
    */
    void install (std::shared_ptr<const LoopEngine::Snapshot> snapshot);

    /** Message side, with the audio thread stopped: prepares the engine for a rate. A new
        rate reallocates every lane, so the bank is carried over through a restore.
    */
    void prepare (LoopEngine& engine, double sampleRate, double seconds);

    /** Message thread: frees the retired packets, and lets go of the held snapshot once no
        restore is in flight.
    */
    void freeRetired();

    //==============================================================================
    /** Audio thread, at the start of a block: takes a waiting packet and imports the next slice. */
    void takeRestore (LoopEngine& engine) noexcept;

    /** Lock-free push onto the retired stack; safe on the audio thread. */
    void retire (Packet* packet) noexcept;

    //==============================================================================
    /** True from a state's acceptance until its loop audio is all in the engine. */
    bool isRestoring() const noexcept                                           { return restoring.load(); }

    /** What the hand-off holds, for tests; read them where nothing else changes them. */
    const std::shared_ptr<const LoopEngine::Snapshot>& getHeldSnapshot() const noexcept   { return heldSnapshot; }
    const Packet* getPendingPacket() const noexcept                             { return pendingPacket.load(); }
    const Packet* getActivePacket() const noexcept                              { return activePacket; }
    const Packet* getRetiredPackets() const noexcept                            { return retiredPackets.load(); }

private:
    friend class TorvelProcessor;   // for its aliases of this state, until the others use the accessors

    /** A packet in the mailbox is a restore in flight even while the flag reads false. */
    bool isInFlight() const noexcept   { return pendingPacket.load() != nullptr || restoring.load(); }

    void installLocked (std::shared_ptr<const LoopEngine::Snapshot> snapshot);

    std::mutex lock;
    std::shared_ptr<const LoopEngine::Snapshot> heldSnapshot;
    std::atomic<Packet*> pendingPacket { nullptr };
    std::atomic<Packet*> retiredPackets { nullptr };
    Packet* activePacket = nullptr;
    std::atomic<bool> restoring { false };
};
