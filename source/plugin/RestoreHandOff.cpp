#include "RestoreHandOff.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
    void deleteList (RestoreHandOff::Packet* packet)
    {
        while (packet != nullptr)
        {
            // Read before the delete, which takes the link with it.
            auto* next = packet->next;
            delete packet;
            packet = next;
        }
    }
}

//==============================================================================
RestoreHandOff::~RestoreHandOff()
{
    delete pendingPacket.exchange (nullptr);
    delete activePacket;
    deleteList (retiredPackets.exchange (nullptr));

    for (auto& waiting : pendingLanes)
        delete waiting.exchange (nullptr);

    for (auto& waiting : pendingParts)
        delete waiting.exchange (nullptr);

    delete earlyPart;
}

//==============================================================================
LoopEngine::Snapshot RestoreHandOff::capture (const LoopEngine& engine)
{
    // Held while the lanes are copied: the buffers an install takes out of the engine are
    // only freed under this lock, so a copy never reads a freed one.
    const std::lock_guard<std::mutex> guard (lock);
    return captureLocked (engine);
}

LoopEngine::Snapshot RestoreHandOff::captureLocked (const LoopEngine& engine) const
{
    if (isInFlight() && bankHead != nullptr)
        return bankBeingRestored (engine);

    if (isInFlight() && heldSnapshot != nullptr)
        return *heldSnapshot;

    return engine.snapshot();
}

/** A bank going in a lane at a time, as it will be once in: every lane read from the
    table built for it, whether the audio thread has put it in yet or not.
*/
LoopEngine::Snapshot RestoreHandOff::bankBeingRestored (const LoopEngine& engine) const
{
    const auto& head = *bankHead;
    LoopEngine::Snapshot bank;
    bank.sampleRate = bankRate;
    bank.syncLength = head.sampleRate == bankRate ? head.syncLength : (int) std::round (bankRate * head.syncLength / head.sampleRate);

    // The tables live until this lock is let go; a chunk given back meanwhile waits.
    const ChunkPool::ReadScope scope { engine.getPool() };

    for (size_t k = 0; k < bank.clips.size(); ++k)
    {
        auto& clip = bank.clips[k];
        clip.playing = head.clips[k].playing;
        clip.cloneOf = head.clips[k].cloneOf;
        clip.anchorBar = head.clips[k].anchorBar;

        const auto& tables = bankTables[k];

        if (tables[0] == nullptr || tables[1] == nullptr)
            continue;

        const auto n = bankLengths[k];
        clip.left.resize ((size_t) n);
        clip.right.resize ((size_t) n);

        for (int i = 0; i < n; ++i)
        {
            clip.left[(size_t) i] = tables[0]->load (i);
            clip.right[(size_t) i] = tables[1]->load (i);
        }
    }

    return bank;
}

void RestoreHandOff::install (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> snapshot)
{
    const std::lock_guard<std::mutex> guard (lock);
    installLocked (engine, std::move (snapshot));
}

void RestoreHandOff::installLocked (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> snapshot)
{
    auto* packet = new Packet { snapshot, 0, 0, nullptr };
    build (engine, *packet);
    heldSnapshot = std::move (snapshot);
    forgetBankByLane();
    restoring.store (true);

    // The bank replaces whatever the lanes were about to take.
    dropWaitingImports();
    dropWaitingParts();

    // A packet still in the slot was never seen by the audio thread.
    discard (pendingPacket.exchange (packet));
}

bool RestoreHandOff::canRestoreByLane (const LoopEngine& engine)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto blocks = audioThread.load (std::memory_order_relaxed);
    return engine.getCapacity() > 0 && blocks != std::thread::id() && blocks != std::this_thread::get_id();
}

void RestoreHandOff::restoreByLane (LoopEngine& engine, const LoopEngine::Snapshot& head, const LaneSource& source,
                                    std::chrono::milliseconds wait)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto flags = flagsOf (head);
    const auto serial = beginBankByLane (engine, flags);

    // First a packet that only empties the lanes, so that their chunks are back in the
    // pool before the first new lane takes any.
    auto* opening = newPart (engine, flags, serial, -1);
    opening->opensBank = true;
    discard (pendingPacket.exchange (opening));
    settleAfter (engine, serial * stepsPerBank, wait);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        auto* packet = newPart (engine, flags, serial, lane);
        packet->audio[0] = decodeLane (engine, head.sampleRate, source);

        if (const auto& audio = packet->audio[0]; audio.holdsBuffers())
        {
            bankTables[(size_t) lane] = { audio.channels[0].get(), audio.channels[1].get() };
            bankLengths[(size_t) lane] = audio.length;
        }

        pendingParts[(size_t) lane].store (packet);
        settleAfter (engine, serial * stepsPerBank + (std::uint64_t) lane + 1, wait);
    }
}

/** A bank's flags without its samples: what the packets of a restore by lane carry. */
std::shared_ptr<const LoopEngine::Snapshot> RestoreHandOff::flagsOf (const LoopEngine::Snapshot& head)
{
    auto flags = std::make_shared<LoopEngine::Snapshot>();
    flags->sampleRate = head.sampleRate;
    flags->syncLength = head.syncLength;

    for (size_t k = 0; k < flags->clips.size(); ++k)
    {
        flags->clips[k].playing = head.clips[k].playing;
        flags->clips[k].cloneOf = head.clips[k].cloneOf;
        flags->clips[k].anchorBar = head.clips[k].anchorBar;
    }

    return flags;
}

/** The bank replaces whatever waits, and the audio thread drops what it was putting in
    when the opening packet arrives. Returns the new restore's serial. Under the lock.
*/
std::uint64_t RestoreHandOff::beginBankByLane (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> flags)
{
    dropWaitingImports();
    dropWaitingParts();
    heldSnapshot.reset();
    forgetBankByLane();
    bankHead = std::move (flags);
    bankRate = engine.getSampleRate();
    restoring.store (true);
    return ++restoreSerial;
}

RestoreHandOff::Packet* RestoreHandOff::newPart (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> flags,
                                                 std::uint64_t serial, int lane)
{
    auto* packet = new Packet { std::move (flags), 0, 0, nullptr };
    packet->part = lane;
    packet->lastPart = lane == LoopEngine::numLanes - 1;
    packet->serial = serial;
    packet->rate = engine.getSampleRate();
    packet->capacity = engine.getCapacity();
    return packet;
}

/** Waits for the audio thread to reach `step`, then frees what the lanes let go of and
    refills the pool, before the next lane takes new chunks. A wait that runs out is given
    up for the rest of the restore (`wait` becomes 0). Under the lock.
*/
void RestoreHandOff::settleAfter (LoopEngine& engine, std::uint64_t step, std::chrono::milliseconds& wait)
{
    if (wait.count() > 0 && ! waitUntilIn (step, wait))
        wait = {};

    if (wait.count() > 0)
    {
        freeRetiredLocked();
        engine.refillMemory();
    }
}

/** The next lane of a restore, straight into its tables at the engine's rate; at another
    rate through a clip of that one lane, let go once converted.
*/
LoopEngine::LaneAudio RestoreHandOff::decodeLane (const LoopEngine& engine, double rate, const LaneSource& source)
{
    const auto count = source.nextLane();

    if (count <= 0)
        return {};

    if (engine.takesAsIs (rate))
        return engine.readLaneAudio (count, source.read);

    LoopEngine::Clip clip;
    clip.left.resize ((size_t) count);
    clip.right.resize ((size_t) count);

    if (! source.read (clip.left.data(), count) || ! source.read (clip.right.data(), count))
        return {};

    return engine.makeLaneAudio (clip, rate);
}

bool RestoreHandOff::waitUntilIn (std::uint64_t part, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;

    while (partsIn.load (std::memory_order_acquire) != part)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    return true;
}

void RestoreHandOff::forgetBankByLane()
{
    bankHead.reset();
    bankTables = {};
    bankLengths = {};
}

void RestoreHandOff::dropWaitingParts()
{
    for (auto& waiting : pendingParts)
        discard (waiting.exchange (nullptr));
}

void RestoreHandOff::importLane (const LoopEngine& engine, int lane, Clip clip, double clipRate)
{
    if (lane < 0 || lane >= LoopEngine::numLanes)
        return;

    auto snapshot = std::make_shared<LoopEngine::Snapshot>();
    snapshot->sampleRate = clipRate;
    // The clip goes in slot 0 whichever lane it is for: the mailbox's index carries the target,
    // and takeRestore() installs audio[0].
    snapshot->clips[0] = std::move (clip);

    const std::lock_guard<std::mutex> guard (lock);
    auto* packet = new Packet { std::move (snapshot), 0, 0, nullptr };
    build (engine, *packet);
    discard (pendingLanes[(size_t) lane].exchange (packet));
}

void RestoreHandOff::build (const LoopEngine& engine, Packet& packet)
{
    const auto& snapshot = *packet.snapshot;
    packet.rate = engine.getSampleRate();
    packet.capacity = engine.getCapacity();

    for (size_t k = 0; k < packet.audio.size(); ++k)
    {
        const auto& clip = snapshot.clips[k];

        if (clip.left.empty() || clip.right.empty())
        {
            packet.audio[k] = {};
            continue;
        }

        packet.audio[k] = engine.makeLaneAudio (clip, snapshot.sampleRate);
    }
}

/** A packet the audio thread never took: its chunks go back to the pool. */
void RestoreHandOff::discard (Packet* packet)
{
    delete packet;
}

bool RestoreHandOff::isBuiltFor (const LoopEngine& engine, const Packet& packet) noexcept
{
    // The capacity decides whether the buffers fit, the rate whether the samples in them play at
    // the right speed. Exact comparison works because both were copied from the engine.
    return packet.capacity == engine.getCapacity() && packet.rate == engine.getSampleRate();
}

void RestoreHandOff::dropWaitingImports()
{
    for (auto& waiting : pendingLanes)
        discard (waiting.exchange (nullptr));
}

/** With the audio thread stopped: the waiting packets again, for the engine's new size. */
void RestoreHandOff::rebuildWaiting (const LoopEngine& engine)
{
    // A bank going in a lane at a time is always built for the engine: a new rate makes
    // it a whole bank again (prepare()).
    if (auto* packet = pendingPacket.load(); packet != nullptr && ! packet->opensBank && ! isBuiltFor (engine, *packet))
        build (engine, *packet);

    for (auto& waiting : pendingLanes)
        if (auto* packet = waiting.load(); packet != nullptr && ! isBuiltFor (engine, *packet))
            build (engine, *packet);
}

void RestoreHandOff::prepare (LoopEngine& engine, double sampleRate, double seconds)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (engine.getCapacity() < 1 || sampleRate == engine.getSampleRate())
    {
        engine.prepare (sampleRate, seconds);
        rebuildWaiting (engine);
        return;
    }

    auto kept = std::make_shared<const LoopEngine::Snapshot> (captureLocked (engine));

    delete activePacket;
    activePacket = nullptr;
    delete pendingPacket.exchange (nullptr);

    for (auto& waiting : pendingParts)
        delete waiting.exchange (nullptr);

    forgetBankByLane();
    nextPart = LoopEngine::numLanes;
    delete earlyPart;
    earlyPart = nullptr;

    // Freed before the engine takes its new buffers, and made again after.
    std::array<Packet*, LoopEngine::numLanes> imports {};

    for (size_t k = 0; k < imports.size(); ++k)
    {
        imports[k] = pendingLanes[k].exchange (nullptr);

        if (imports[k] != nullptr)
            imports[k]->audio = {};
    }

    engine.prepare (sampleRate, seconds);
    installLocked (engine, std::move (kept));

    for (size_t k = 0; k < imports.size(); ++k)
    {
        if (imports[k] != nullptr)
        {
            build (engine, *imports[k]);
            pendingLanes[k].store (imports[k]);
        }
    }
}

void RestoreHandOff::freeRetired()
{
    // A restore on another thread holds the lock until its last lane is handed over, and
    // frees as it goes: the timer need not wait for it.
    const std::unique_lock<std::mutex> guard (lock, std::try_to_lock);

    if (! guard.owns_lock())
        return;

    freeRetiredLocked();

    if (! isInFlight())
    {
        heldSnapshot.reset();
        forgetBankByLane();
    }
}

void RestoreHandOff::freeRetiredLocked()
{
    deleteList (retiredPackets.exchange (nullptr));
}

//==============================================================================
void RestoreHandOff::takeRestore (LoopEngine& engine, bool quantise) noexcept
{
    audioThread.store (std::this_thread::get_id(), std::memory_order_relaxed);
    takePending (engine);
    openBankByLane();

    // The lanes' own imports wait for the bank's last lane.
    if (nextPart < LoopEngine::numLanes)
    {
        takeParts (engine);
        return;
    }

    if (activePacket != nullptr)
    {
        continueActive (engine);
        return;
    }

    if (pendingPacket.load() == nullptr)
        takeImports (engine, quantise);
}

/** A packet in the mailbox becomes the active one, and the engine empties for it. */
void RestoreHandOff::takePending (LoopEngine& engine) noexcept
{
    // An import finishing below may lower the flag after a newer packet has arrived, so it
    // is raised again before the slot is emptied; the message side reads the slot first.
    if (pendingPacket.load() == nullptr)
        return;

    restoring.store (true);
    auto* packet = pendingPacket.exchange (nullptr);
    retire (activePacket);
    activePacket = packet;
    nextPart = LoopEngine::numLanes;
    engine.reset();
}

/** A bank going in a lane at a time: the reset in takePending() emptied the lanes, which
    now wait for theirs. A lane of an older bank taken early goes.
*/
void RestoreHandOff::openBankByLane() noexcept
{
    if (activePacket != nullptr && activePacket->opensBank)
    {
        auto* const packet = activePacket;
        activePacket = nullptr;
        currentSerial = packet->serial;
        nextPart = 0;

        if (earlyPart != nullptr && earlyPart->serial != currentSerial)
        {
            retire (earlyPart);
            earlyPart = nullptr;
        }

        retire (packet);
        partsIn.store (currentSerial * stepsPerBank, std::memory_order_release);
    }
    else if (activePacket != nullptr && earlyPart != nullptr)
    {
        retire (earlyPart);
        earlyPart = nullptr;
    }
}

/** A whole bank goes in at once, or a packet built for another rate a budget per block. */
void RestoreHandOff::continueActive (LoopEngine& engine) noexcept
{
    const auto done = isBuiltFor (engine, *activePacket)
                          ? (engine.installBank (*activePacket->snapshot, activePacket->audio), true)
                          : engine.importChunk (*activePacket->snapshot, activePacket->lane, activePacket->position, importBudget);

    if (! done)
        return;

    retire (activePacket);
    activePacket = nullptr;
    restoring.store (false, std::memory_order_release);

    // A packet that arrived during this import keeps the restore in flight.
    if (pendingPacket.load() != nullptr)
        restoring.store (true);
}

/** Lane imports, each once nothing copies into or out of its lane. */
void RestoreHandOff::takeImports (LoopEngine& engine, bool quantise) noexcept
{
    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        auto& waiting = pendingLanes[(size_t) lane];

        if (waiting.load() == nullptr || ! engine.canInstall (lane))
            continue;

        if (auto* packet = waiting.exchange (nullptr))
        {
            if (isBuiltFor (engine, *packet))
                engine.installLane (lane, packet->audio[0], quantise);

            retire (packet);
        }
    }
}

void RestoreHandOff::takeParts (LoopEngine& engine) noexcept
{
    while (nextPart < LoopEngine::numLanes)
    {
        auto* packet = earlyPart;

        if (packet != nullptr && packet->serial == currentSerial && packet->part == nextPart)
        {
            earlyPart = nullptr;
        }
        else
        {
            auto& waiting = pendingParts[(size_t) nextPart];

            if (waiting.load() == nullptr || (packet = waiting.exchange (nullptr)) == nullptr)
                return;

            // A newer bank's lane, handed over without a wait and taken before that bank's
            // opening packet, which is already in the mailbox: kept for it.
            if (packet->serial != currentSerial)
            {
                retire (packet->serial > currentSerial ? std::exchange (earlyPart, packet) : packet);
                return;
            }
        }

        installPart (engine, packet);
    }
}

void RestoreHandOff::installPart (LoopEngine& engine, Packet* packet) noexcept
{
    // Never the case (prepare() makes a bank of another rate whole again), but a table of
    // another capacity must not reach a lane.
    LoopEngine::LaneAudio none;
    auto& audio = isBuiltFor (engine, *packet) ? packet->audio[0] : none;
    const auto part = packet->part;
    const auto last = packet->lastPart;
    const auto serial = packet->serial;

    engine.installBankLane (*packet->snapshot, part, audio, last);
    nextPart = last ? LoopEngine::numLanes : part + 1;
    retire (packet);
    partsIn.store (serial * stepsPerBank + (std::uint64_t) part + 1, std::memory_order_release);

    if (last)
    {
        restoring.store (false, std::memory_order_release);

        // A packet that arrived meanwhile keeps the restore in flight.
        if (pendingPacket.load() != nullptr)
            restoring.store (true);
    }
}

void RestoreHandOff::retire (Packet* packet) noexcept
{
    if (packet == nullptr)
        return;

    auto* head = retiredPackets.load();

    do
    {
        packet->next = head;
    } while (! retiredPackets.compare_exchange_weak (head, packet));
}
